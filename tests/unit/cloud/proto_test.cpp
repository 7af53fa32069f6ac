// The cloud link's wire contract: every message field (name, number, type), the single oneof
// `message_type`, the services and their methods, and the bytes a few messages encode to.
#include <cctype>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "proxy.grpc.pb.h"
#include "proxy.pb.h"
#include "registration.grpc.pb.h"
#include "registration.pb.h"
#include "streaming.grpc.pb.h"
#include "streaming.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// One message as "name number type" items separated by ';'. Types are protobuf type names
// or fully qualified message names, optionally preceded by "repeated" or "oneof";
// "map" stands for map<string,string>.
struct MessageSchema {
  // Fully qualified with its package, as the descriptor pool's lookup by name expects.
  const char* message;
  // An empty string stands for a message without fields, as in proto.GetFarmASICsRequest.
  const char* fields;
};

// The test walks this table, not the pool. A field added to a listed message fails the count check
// until its row is extended, but a wholly new message is checked only once it has a row here.
const MessageSchema kSchema[] = {
    {"proxy.HttpRequest", "mac 1 string; method 2 string; path 3 string; headers 4 map; body 5 bytes"},
    {"proxy.HttpResponse",
     "status_code 1 int32; headers 2 map; body 3 bytes; is_chunked 4 bool; chunk_number 5 int32; "
     "is_last_chunk 6 bool; total_size 7 int64"},
    {"proxy.WsFrame", "mac 1 string; data 2 bytes; eof 3 bool"},
    {"proto.AgentInfo", "node_id 1 string; grpc_address 2 string; macs 3 repeated string; farm_hash_id 4 string"},
    {"proto.RegistrationRequest", "agent_info 1 proto.AgentInfo"},
    {"proto.RegistrationResponse", "success 1 bool; message 2 string"},
    {"proto.AgentMessage",
     "registration 1 oneof proto.RegistrationRequest; http_response 2 oneof proto.HttpResponseWithId; "
     "ws_frame 3 oneof proto.WsFrameWithId; keep_alive 4 oneof proto.KeepAliveMessage"},
    {"proto.OVRAMessage",
     "http_request 1 oneof proto.HttpRequestWithId; ws_frame 2 oneof proto.WsFrameWithId; "
     "keep_alive 3 oneof proto.KeepAliveMessage"},
    {"proto.HttpRequestWithId", "request_id 1 string; http_request 2 proto.ExtendedHttpRequest"},
    {"proto.HttpResponseWithId", "request_id 1 string; http_response 2 proxy.HttpResponse"},
    {"proto.WsFrameWithId", "request_id 1 string; ws_frame 2 proxy.WsFrame"},
    {"proto.KeepAliveMessage", "timestamp 1 int64; node_id 2 string"},
    {"proto.ExtendedHttpRequest",
     "mac 1 string; method 2 string; path 3 string; headers 4 map; body 5 bytes; enable_chunked_response 6 bool; "
     "max_response_size_for_chunking 7 int64"},
    {"proto.APIMessage",
     "stream_id 1 string; request_id 2 string; timestamp 3 int64; http_request 10 oneof proto.HTTPRequest; "
     "http_response 20 oneof proto.HTTPResponse; api_error 30 oneof proto.APIError"},
    {"proto.HTTPRequest",
     "method 1 string; path 2 string; headers 3 map; body 4 bytes; target_mac 5 string; timeout_seconds 6 int32"},
    {"proto.HTTPResponse", "status_code 1 int32; headers 2 map; body 3 bytes; processing_time_ms 4 int64"},
    {"proto.APIError", "error_code 1 string; error_message 2 string; timestamp 3 int64"},
    {"proto.ControlMessage",
     "stream_id 1 string; timestamp 2 int64; agent_registration 10 oneof proto.StreamAgentRegistration; "
     "keep_alive 11 oneof proto.StreamKeepAlive; stream_status 12 oneof proto.StreamStatus; "
     "stream_metrics 13 oneof proto.StreamMetrics; registration_response 20 oneof proto.StreamRegistrationResponse; "
     "stream_command 21 oneof proto.StreamCommand; config_update 22 oneof proto.StreamConfigUpdate"},
    {"proto.StreamAgentRegistration",
     "agent_id 1 string; mac_addresses 2 repeated string; version 3 string; capabilities 4 map"},
    {"proto.StreamRegistrationResponse", "success 1 bool; message 2 string; config 3 map"},
    {"proto.StreamKeepAlive",
     "agent_id 1 string; uptime_seconds 2 int64; cpu_usage 3 float; memory_usage 4 float; active_connections 5 int32"},
    {"proto.StreamStatus",
     "stream_id 1 string; stream_type 2 string; status 3 string; created_at 4 int64; last_used 5 int64; "
     "active_requests 6 int32"},
    {"proto.StreamMetrics",
     "agent_id 1 string; streams 2 repeated proto.StreamStatus; total_requests 3 int64; total_errors 4 int64; "
     "avg_response_time 5 float; current_load 6 float"},
    {"proto.StreamCommand", "command 1 string; stream_type 2 string; parameters 3 map"},
    {"proto.StreamConfigUpdate", "config 1 map"},
    {"proto.WSMessage",
     "stream_id 1 string; connection_id 2 string; timestamp 3 int64; ws_connection 10 oneof proto.WSConnection; "
     "ws_data 20 oneof proto.WSData; ws_close 30 oneof proto.WSClose; ws_error 40 oneof proto.WSError"},
    {"proto.WSConnection", "connection_id 1 string; target_mac 2 string; path 3 string; headers 4 map"},
    {"proto.WSData", "connection_id 1 string; data 2 bytes; is_binary 3 bool; data_type 4 string"},
    {"proto.WSClose", "connection_id 1 string; close_code 2 int32; close_reason 3 string"},
    {"proto.WSError", "connection_id 1 string; error_code 2 string; error_message 3 string"},
    {"proto.FileMessage",
     "stream_id 1 string; transfer_id 2 string; timestamp 3 int64; file_request 10 oneof proto.FileRequest; "
     "file_metadata 20 oneof proto.FileMetadata; file_chunk 30 oneof proto.FileChunk; "
     "file_complete 40 oneof proto.FileComplete; file_error 50 oneof proto.FileError; "
     "chunk_request 60 oneof proto.FileChunkRequest"},
    {"proto.FileRequest",
     "file_path 1 string; target_mac 2 string; headers 3 map; support_range 4 bool; range 5 string"},
    {"proto.FileMetadata",
     "file_path 1 string; file_size 2 int64; content_type 3 string; etag 4 string; last_modified 5 int64; "
     "is_chunked 6 bool; total_chunks 7 int32"},
    {"proto.FileChunk", "chunk_number 1 int32; data 2 bytes; chunk_size 3 int32; is_last_chunk 4 bool"},
    {"proto.FileComplete",
     "transfer_id 1 string; total_bytes 2 int64; total_chunks 3 int32; transfer_time_ms 4 int64; checksum 5 string"},
    {"proto.FileError", "error_code 1 string; error_message 2 string; file_path 3 string"},
    {"proto.FileAgentMessage",
     "registration 1 oneof proto.FileStreamRegistration; chunk_response 2 oneof proto.FileChunkResponse; "
     "keep_alive 3 oneof proto.FileStreamKeepAlive"},
    {"proto.FileStreamRegistration",
     "stream_id 1 string; agent_id 2 string; supported_macs 3 repeated string; max_concurrent_files 4 int32"},
    {"proto.FileChunkRequest",
     "request_id 1 string; mac 2 string; method 3 string; path 4 string; headers 5 map; body 6 bytes; "
     "preferred_chunk_size 7 int64"},
    {"proto.FileChunkResponse",
     "request_id 1 string; status_code 2 int32; headers 3 map; data 4 bytes; chunk_number 5 int32; "
     "is_last_chunk 6 bool; total_size 7 int64; error_message 8 string"},
    {"proto.FileStreamKeepAlive", "stream_id 1 string; timestamp 2 int64; active_transfers 3 int32"},
    {"proto.RemoveASICsFromFarmRequest", "macs 1 repeated string; farm_hash_id 2 string"},
    {"proto.RemoveASICsFromFarmResponse", "success 1 bool; message 2 string; removed_count 3 int32; results 4 map"},
    {"proto.GetFarmASICsRequest", ""},
    {"proto.GetFarmASICsResponse", "success 1 bool; message 2 string; macs 3 repeated string"},
    {"proto.GetPartnerLinksByBuildNameRequest", "build_name 1 string"},
    {"proto.GetPartnerLinksByBuildNameResponse",
     "found 1 bool; official_site_url 2 string; support_url 3 string; error 4 string"},
};

// One parsed item of a schema row. For a map only the map flag is set: type stays empty and
// repeated stays false, so neither may be compared for such a field.
struct FieldSchema {
  std::string name;
  int number = 0;
  std::string type;
  bool repeated = false;
  bool oneof = false;
  bool map = false;
};

// Splits at ';' and then at white space, which also swallows the blanks where two string literals
// of a row meet. "macs 3 repeated string" gives name "macs", number 3, repeated true and type
// "string". Empty text yields no items and so an empty list.
std::vector<FieldSchema> parseFields(const std::string& text) {
  std::vector<FieldSchema> out;
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ';')) {
    std::stringstream words(item);
    FieldSchema f;
    // Drops blank items. An item whose number cannot be read is dropped as well, but not
    // unnoticed: the list is then shorter than the message's field count, and the caller compares
    // the two.
    if (!(words >> f.name >> f.number)) continue;
    std::string word;
    while (words >> word) {
      if (word == "repeated") {
        f.repeated = true;
      } else if (word == "oneof") {
        f.oneof = true;
      } else if (word == "map") {
        f.map = true;
      } else {
        // Any word that is not one of the three marks is taken as the type, so a misspelt mark
        // ends up here; if a type follows, it overwrites the word, and the flag stays false.
        f.type = word;
      }
    }
    out.push_back(f);
  }
  return out;
}

// Message fields give their full name, such as "proto.AgentInfo", and scalars the protobuf
// keyword, such as "int64". An enum field would give just "enum" without its name, so the table
// could not tell two enums apart.
std::string typeOf(const FieldDescriptor& field) {
  if (field.message_type() != nullptr) return field.message_type()->full_name();
  return field.type_name();
}

// The message table of the monitoring protocol, field by field, against the compiled schema.
TEST(ProtoSchema, EveryMessageHasExactlyTheListedFields) {
  // This pool holds the descriptors compiled into the binary, so the table is compared with the
  // generated code that is linked here, not with .proto files read at run time.
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const auto& schema : kSchema) {
    SCOPED_TRACE(schema.message);
    const Descriptor* message = pool->FindMessageTypeByName(schema.message);
    ASSERT_NE(message, nullptr);
    const auto fields = parseFields(schema.fields);
    // Equal counts, together with finding every listed name below, mean that the message has no
    // field beyond the row. This is not fatal, so after a mismatch the single fields are still
    // checked and name the culprit.
    EXPECT_EQ(message->field_count(), static_cast<int>(fields.size()));

    bool hasOneof = false;
    for (const auto& expected : fields) {
      SCOPED_TRACE(expected.name);
      const FieldDescriptor* field = message->FindFieldByName(expected.name);
      ASSERT_NE(field, nullptr);
      EXPECT_EQ(field->number(), expected.number);
      if (expected.map) {
        // Has to be fatal: for a scalar field message_type() is null, and the checks on the entry
        // below would dereference it.
        ASSERT_TRUE(field->is_map());
        const Descriptor* entry = field->message_type();
        // Generated entry messages are named after the field: headers -> HeadersEntry.
        std::string entryName = expected.name;
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF, which a plain char can hold.
        entryName[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(entryName[0])));
        // Turns the rest into camel case: a field "extra_headers", by now "Extra_headers", loses
        // the underscore at index 5 and has the 'h' that moved there raised, giving
        // "ExtraHeaders". The bound i + 1 < size guarantees a character after the underscore. The
        // map fields now in the table have no underscore, so for them only the first letter
        // changes.
        for (std::size_t i = 0; i + 1 < entryName.size(); ++i) {
          if (entryName[i] == '_') {
            entryName.erase(i, 1);
            entryName[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(entryName[i])));
          }
        }
        EXPECT_EQ(entry->name(), entryName + "Entry");
        // On the wire a map is a repeated entry message with the key as field 1 and the value as
        // field 2. Checking both types here is what gives "map" in the table its meaning of string
        // to string.
        EXPECT_EQ(entry->map_key()->type(), FieldDescriptor::TYPE_STRING);
        EXPECT_EQ(entry->map_key()->number(), 1);
        EXPECT_EQ(entry->map_value()->type(), FieldDescriptor::TYPE_STRING);
        EXPECT_EQ(entry->map_value()->number(), 2);
      } else {
        EXPECT_FALSE(field->is_map());
        EXPECT_EQ(typeOf(*field), expected.type);
        // Compared only outside the map branch, because protobuf reports a map field as repeated
        // while the table does not mark it so.
        EXPECT_EQ(field->is_repeated(), expected.repeated);
      }
      // The "real" variant leaves out the synthetic oneof that proto3 creates for a field declared
      // optional; such a field does not count as a member of message_type.
      const auto* oneof = field->real_containing_oneof();
      EXPECT_EQ(oneof != nullptr, expected.oneof);
      if (oneof != nullptr) {
        EXPECT_EQ(oneof->name(), "message_type");
        hasOneof = true;
      }
    }
    // Together with the name check above this allows one oneof at most, and none in a message
    // whose row has no oneof mark. Without it, an additional oneof could be missed if its members
    // were not marked.
    EXPECT_EQ(message->real_oneof_decl_count(), hasOneof ? 1 : 0);
  }
}

TEST(ProtoSchema, FilesHaveTheirPackagesAndImports) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  struct FileCase {
    const char* file;
    const char* package;
    std::vector<std::string> imports;
  };
  const FileCase cases[] = {
      {"registration.proto", "proto", {}},
      {"proxy.proto", "proxy", {}},
      {"streaming.proto", "proto", {"proxy.proto", "registration.proto"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto* file = pool->FindFileByName(c.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), c.package);
    // The syntax matters for the byte cases further down: in proto3 a plain scalar field holding
    // its default value is not written at all.
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    // Compared without regard to order, since the order of import lines has no effect on the
    // schema.
    EXPECT_THAT(imports, ::testing::UnorderedElementsAreArray(c.imports));
  }
  // Every message of the table lives in the file its package and role give it.
  EXPECT_EQ(pool->FindMessageTypeByName("proto.AgentInfo")->file()->name(), "registration.proto");
  EXPECT_EQ(pool->FindMessageTypeByName("proxy.WsFrame")->file()->name(), "proxy.proto");
  EXPECT_EQ(pool->FindMessageTypeByName("proto.APIMessage")->file()->name(), "streaming.proto");
}

TEST(ProtoSchema, ServicesHaveEveryMethod) {
  struct MethodCase {
    // The form in which gRPC names a method in a request, so a renamed package, service or method
    // breaks existing peers even if the messages stay the same.
    const char* path;
    const char* request;
    const char* response;
    bool streaming;  // bidirectional stream; otherwise unary
  };
  const MethodCase cases[] = {
      {"/proto.StreamingProxyAgent/EstablishConnection", "proto.AgentMessage", "proto.OVRAMessage", true},
      {"/proto.StreamingProxyAgent/EstablishControlStream", "proto.ControlMessage", "proto.ControlMessage", true},
      {"/proto.StreamingProxyAgent/EstablishAPIStream", "proto.APIMessage", "proto.APIMessage", true},
      {"/proto.StreamingProxyAgent/EstablishWebSocketStream", "proto.WSMessage", "proto.WSMessage", true},
      {"/proto.StreamingProxyAgent/EstablishFileStream", "proto.FileAgentMessage", "proto.FileMessage", true},
      {"/proto.StreamingProxyAgent/RemoveASICsFromFarm", "proto.RemoveASICsFromFarmRequest",
       "proto.RemoveASICsFromFarmResponse", false},
      {"/proto.StreamingProxyAgent/GetFarmASICs", "proto.GetFarmASICsRequest", "proto.GetFarmASICsResponse", false},
      {"/proto.StreamingProxyAgent/GetPartnerLinksByBuildName", "proto.GetPartnerLinksByBuildNameRequest",
       "proto.GetPartnerLinksByBuildNameResponse", false},
      {"/proto.AgentRegistrationService/RegisterAgent", "proto.RegistrationRequest", "proto.RegistrationResponse",
       false},
      {"/proxy.ProxyAgent/HttpProxy", "proxy.HttpRequest", "proxy.HttpResponse", false},
      {"/proxy.ProxyAgent/WebSocketProxy", "proxy.WsFrame", "proxy.WsFrame", true},
  };
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  std::map<std::string, int> methodsPerService;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // "/package.Service/Method"
    const std::string path = c.path;
    // The search starts at 1 to pass over the leading slash. For "/proxy.ProxyAgent/HttpProxy" it
    // finds index 17, so the service is the 16 characters from index 1, "proxy.ProxyAgent", and
    // the method starts at index 18.
    const auto slash = path.find('/', 1);
    const std::string service = path.substr(1, slash - 1);
    const auto* descriptor = pool->FindServiceByName(service);
    ASSERT_NE(descriptor, nullptr);
    const auto* method = descriptor->FindMethodByName(path.substr(slash + 1));
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->input_type()->full_name(), c.request);
    EXPECT_EQ(method->output_type()->full_name(), c.response);
    // Both directions are held against the same flag, so a method that streams one way only fails
    // whichever value its row has.
    EXPECT_EQ(method->client_streaming(), c.streaming);
    EXPECT_EQ(method->server_streaming(), c.streaming);
    methodsPerService[service]++;
  }
  // Finding each listed method does not reveal extra ones; the totals do. The rows give eight
  // methods for StreamingProxyAgent, one for AgentRegistrationService and two for ProxyAgent, and
  // a method added to any of them without a row makes its count differ.
  for (const auto& [service, count] : methodsPerService) {
    EXPECT_EQ(pool->FindServiceByName(service)->method_count(), count) << service;
  }
  // Counts the services named by the rows, so a mistyped service or one whose rows were all
  // removed is noticed.
  EXPECT_EQ(methodsPerService.size(), 3u);
}

// Writes two lower-case digits per byte with a space between bytes, so "\xac\x02" becomes "ac 02"
// and an empty string stays empty. The loop variable is unsigned because a negative char shifted
// right would index before the digits.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// What the service reads off the wire for messages the agent sends (and the other way round).
TEST(ProtoWire, MessagesEncodeToTheAgreedBytes) {
  struct WireCase {
    const char* name;
    // Called only in the loop at the end. The closures hold bytesOf by reference, which works
    // because it is a local of the same test and outlives the table.
    std::function<std::string()> encode;
    const char* expected;
  };
  // Comparing raw bytes needs a fixed order, and protobuf does not promise one for map entries. A
  // case with a map should therefore hold a single entry, as the headers case does.
  auto bytesOf = [](const google::protobuf::Message& m) { return m.SerializeAsString(); };
  const WireCase cases[] = {
      {"keep-alive: timestamp 1 varint, node_id 2",
       [&] {
         // A tag is the field number times 8 plus the wire type, 0 for a varint and 2 for
         // length-delimited data: 08 is field 1 as a varint, 12 is field 2 with a length. 300
         // takes two varint bytes, low seven bits first: 0x2c with the continuation bit is ac, and
         // 300 >> 7 is 02. Then follow the length 04 and "node".
         proto::KeepAliveMessage m;
         m.set_timestamp(300);
         m.set_node_id("node");
         return bytesOf(m);
       },
       "08 ac 02 12 04 6e 6f 64 65"},
      {"agent message keep_alive is field 4",
       [&] {
         // 22 is 4 * 8 + 2, and its length 02 covers the inner 08 01. The unset node_id adds
         // nothing.
         proto::AgentMessage m;
         m.mutable_keep_alive()->set_timestamp(1);
         return bytesOf(m);
       },
       "22 02 08 01"},
      {"agent message registration is field 1 with agent_info 1, macs 3",
       [&] {
         // Lengths nest from the inside out: node_id and the one MAC take three bytes each, so
         // agent_info has length 06; with its own tag and length it makes the 08 of the
         // registration.
         proto::AgentMessage m;
         auto* info = m.mutable_registration()->mutable_agent_info();
         info->set_node_id("n");
         info->add_macs("M");
         return bytesOf(m);
       },
       "0a 08 0a 06 0a 01 6e 1a 01 4d"},
      {"service message http_request is field 1, request_id 1",
       [&] {
         // Only request_id is written; the inner http_request was never touched, so it is absent
         // rather than present with length 0.
         proto::OVRAMessage m;
         m.mutable_http_request()->set_request_id("q");
         return bytesOf(m);
       },
       "0a 03 0a 01 71"},
      {"api message header fields and api_error 30",
       [&] {
         // Field numbers from 16 up need a two-byte tag: 30 * 8 + 2 is 242, written as f2 01. The
         // three header fields come first with the one-byte tags 0a, 12 and 18.
         proto::APIMessage m;
         m.set_stream_id("s");
         m.set_request_id("r");
         m.set_timestamp(5);
         m.mutable_api_error()->set_error_code("e");
         return bytesOf(m);
       },
       "0a 01 73 12 01 72 18 05 f2 01 03 0a 01 65"},
      {"api message http_response 20, status_code 1",
       [&] {
         // The tag is 20 * 8 + 2 = 162, or a2 01. The status 200 is above 127 and needs two bytes
         // too, c8 01, which makes the inner length 03.
         proto::APIMessage m;
         m.mutable_http_response()->set_status_code(200);
         return bytesOf(m);
       },
       "a2 01 03 08 c8 01"},
      {"api registration request: target_mac 5, timeout_seconds 6",
       [&] {
         // The 30 in the expected text is the tag 6 * 8 + 0 in hex, not the timeout; the timeout
         // of 30 seconds is the 1e after it.
         proto::HTTPRequest m;
         m.set_target_mac("n");
         m.set_timeout_seconds(30);
         return bytesOf(m);
       },
       "2a 01 6e 30 1e"},
      {"headers are map entries with key 1 and value 2, empty value kept",
       [&] {
         // The entry is 10 bytes (0a) long: two for the key's tag and length, six for "X-MACs",
         // and 12 00 for the empty value. Unlike an ordinary proto3 field, a map entry's value is
         // written even when it is empty.
         proto::HTTPRequest m;
         (*m.mutable_headers())["X-MACs"] = "";
         return bytesOf(m);
       },
       "1a 0a 0a 06 58 2d 4d 41 43 73 12 00"},
      {"proxy response status 1, total_size 7",
       [&] {
         // 502 is 3 * 128 + 118, so it is written as f6 (118 with the continuation bit) and 03.
         // The tag 38 is 7 * 8 + 0.
         proxy::HttpResponse m;
         m.set_status_code(502);
         m.set_total_size(9);
         return bytesOf(m);
       },
       "08 f6 03 38 09"},
      {"websocket frame with id: ws_frame 2 holding mac 1 and eof 3",
       [&] {
         // The frame's length 05 covers mac (three bytes) and eof (two). The empty data field,
         // number 2, is left out between them.
         proto::WsFrameWithId m;
         m.set_request_id("w");
         m.mutable_ws_frame()->set_mac("m");
         m.mutable_ws_frame()->set_eof(true);
         return bytesOf(m);
       },
       "0a 01 77 12 05 0a 01 6d 18 01"},
      {"control message config_update is field 22",
       [&] {
         // Calling the mutable accessor alone selects the oneof member. A selected message is
         // written even when it is empty, here as the tag 22 * 8 + 2 = 178 (b2 01) and length 00,
         // so the receiver still learns which kind it is.
         proto::ControlMessage m;
         m.mutable_config_update();
         return bytesOf(m);
       },
       "b2 01 00"},
      {"file message chunk_request is field 60",
       [&] {
         // The same with a higher number: 60 * 8 + 2 is 482, which is 3 * 128 + 98 and so e2 03.
         proto::FileMessage m;
         m.mutable_chunk_request();
         return bytesOf(m);
       },
       "e2 03 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(c.encode()), c.expected) << c.name;
  }
}

// The oneof case the agent dispatches on survives the wire in both directions.
TEST(ProtoWire, RoundTripKeepsTheOneofCaseAndFields) {
  proto::AgentMessage sent;
  sent.mutable_http_response()->set_request_id("req-7");
  auto* response = sent.mutable_http_response()->mutable_http_response();
  response->set_status_code(404);
  (*response->mutable_headers())["Content-Type"] = "application/json";
  // The length is given because the body holds a zero byte: built from the bare literal, the
  // string would end after five characters. The body field has type bytes, and all seven have to
  // come through.
  response->set_body(std::string("{\"a\":\0}", 7));
  ASSERT_EQ(sent.message_type_case(), proto::AgentMessage::kHttpResponse);

  proto::AgentMessage received;
  // ParseFromString returns false on malformed input; the checks below mean something only after a
  // successful parse, hence the fatal assertion.
  ASSERT_TRUE(received.ParseFromString(sent.SerializeAsString()));
  EXPECT_EQ(received.message_type_case(), proto::AgentMessage::kHttpResponse);
  EXPECT_EQ(received.http_response().request_id(), "req-7");
  EXPECT_EQ(received.http_response().http_response().status_code(), 404);
  EXPECT_EQ(received.http_response().http_response().headers().at("Content-Type"), "application/json");
  EXPECT_EQ(received.http_response().http_response().body(), std::string("{\"a\":\0}", 7));
  // Never set and therefore not sent, so the receiver reads the proto3 default.
  EXPECT_FALSE(received.http_response().http_response().is_chunked());

  // Setting another member of the oneof replaces the first.
  sent.mutable_keep_alive()->set_node_id("node");
  EXPECT_EQ(sent.message_type_case(), proto::AgentMessage::kKeepAlive);
  EXPECT_FALSE(sent.has_http_response());

  // Bytes as the service sends them: OVRAMessage ws_frame (field 2) with request_id and a frame.
  const std::string wire("\x12\x0b\x0a\x01\x78\x12\x06\x0a\x01\x4d\x12\x01\x2f", 13);
  // The 13 bytes above are tag 12, length 0b and eleven bytes of content: 0a 01 78 is request_id
  // "x", then 12 06 opens a six-byte frame with mac "M" (0a 01 4d) and data "/" (12 01 2f). Being
  // written by hand, they check the parser independently of this library's own encoder.
  proto::OVRAMessage fromService;
  ASSERT_TRUE(fromService.ParseFromString(wire));
  EXPECT_EQ(fromService.message_type_case(), proto::OVRAMessage::kWsFrame);
  EXPECT_EQ(fromService.ws_frame().request_id(), "x");
  EXPECT_EQ(fromService.ws_frame().ws_frame().mac(), "M");
  EXPECT_EQ(fromService.ws_frame().ws_frame().data(), "/");

  // The actual value is held as int because each message has its own case enum, and one table
  // could not hold them otherwise.
  struct CaseName {
    int actual;
    int expected;
    const char* name;
  };
  // The case constants the dispatch code uses carry the field numbers.
  const CaseName names[] = {
      {proto::AgentMessage::kRegistration, 1, "AgentMessage.registration"},
      {proto::AgentMessage::kWsFrame, 3, "AgentMessage.ws_frame"},
      {proto::OVRAMessage::kHttpRequest, 1, "OVRAMessage.http_request"},
      {proto::OVRAMessage::kKeepAlive, 3, "OVRAMessage.keep_alive"},
      {proto::APIMessage::kHttpRequest, 10, "APIMessage.http_request"},
      {proto::APIMessage::kHttpResponse, 20, "APIMessage.http_response"},
      {proto::APIMessage::kApiError, 30, "APIMessage.api_error"},
      {proto::APIMessage::MESSAGE_TYPE_NOT_SET, 0, "APIMessage unset"},
  };
  // Zero can stand for the unset case because protobuf field numbers start at 1, so it never
  // collides with a member.
  for (const auto& n : names) EXPECT_EQ(n.actual, n.expected) << n.name;
}

}  // namespace
