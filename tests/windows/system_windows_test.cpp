#include "platform/system.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>

#include "core/utf8_path.h"
#include "platform/windows_text.h"

namespace talvane::platform {
namespace {

namespace fs = std::filesystem;

bool validUtf8(const std::string& text) {
  return text.empty() || ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                               nullptr, 0) > 0;
}

std::string dnsHostName() {
  wchar_t name[256] = {};
  DWORD size = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
  return utf8FromWide(std::wstring_view(name, size));
}

// The node id defaults to the host name: the DNS name, in its own letters, not the upper-cased
// NetBIOS name read in the local code page.
TEST(WindowsSystem, HostNameIsTheDnsHostName) {
  const std::string expected = dnsHostName();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(hostName(), expected);
  std::string lower = expected;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const auto names = ownNames();
  EXPECT_NE(std::find(names.begin(), names.end(), lower), names.end());
}

// Values arrive in UTF-8 whatever the local code page: a password or node id with letters
// outside it must reach the settings file unchanged.
TEST(WindowsSystem, EnvironmentValuesReadAsUtf8) {
  const std::wstring longValue(3000, L'ж');
  const struct {
    const char* name;
    std::optional<std::wstring> value;  // nullopt: unset
    bool throughCRuntime;               // set with _wputenv_s instead of the system call
    std::optional<std::string> expected;
  } cases[] = {
      {"TALVANE_WIN_ASCII", L"plain", false, "plain"},
      {"TALVANE_WIN_ACCENTS", L"pässwörd-Ünïcode", false, "pässwörd-Ünïcode"},
      {"TALVANE_WIN_CYRILLIC_NODE", L"ферма-7 ✓", false, "ферма-7 ✓"},
      {"TALVANE_WIN_SET_BY_CRT", L"mot-de-passe-été ✓", true, "mot-de-passe-été ✓"},
      {"TALVANE_WIN_LONG", longValue, false, utf8FromWide(longValue)},
      {"TALVANE_WIN_UNSET", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring name = wideFromUtf8(c.name);
    if (!c.value) {
      ::SetEnvironmentVariableW(name.c_str(), nullptr);
    } else if (c.throughCRuntime) {
      ASSERT_EQ(_wputenv_s(name.c_str(), c.value->c_str()), 0);
    } else {
      ASSERT_TRUE(::SetEnvironmentVariableW(name.c_str(), c.value->c_str()));
    }
    const auto got = getEnv(c.name);
    EXPECT_EQ(got, c.expected);
    if (got) {
      EXPECT_TRUE(validUtf8(*got));
    }
    ::SetEnvironmentVariableW(name.c_str(), nullptr);
  }
}

std::string readWhole(const fs::path& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<cannot open>";
  std::string bytes;
  char buffer[4096];
  DWORD read = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) bytes.append(buffer, read);
  ::CloseHandle(file);
  return bytes;
}

// A folder under the system's temporary folder whose name is not in any local code page, as a
// user folder such as C:\Users\Дмитрий is.
class NonAsciiFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = temporaryDirectory();
    ASSERT_TRUE(tmp) << tmp.error().message;
    std::random_device rd;
    dirText_ = utf8FromPath(*tmp / pathFromUtf8("Usuário Дмитрий ✓ " + std::to_string(rd())));
    dir_ = pathFromUtf8(dirText_);
    ASSERT_TRUE(fs::create_directories(dir_));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dirText_;
  fs::path dir_;
};

TEST(WindowsSystem, TemporaryDirectoryIsTheSystemOne) {
  wchar_t expected[MAX_PATH + 1] = {};
  ASSERT_NE(::GetTempPathW(MAX_PATH + 1, expected), 0u);
  auto dir = temporaryDirectory();
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(dir->wstring(), std::wstring(expected));
  EXPECT_TRUE(fs::is_directory(*dir));
}

TEST_F(NonAsciiFolder, UtfTextAndPathsConvertBothWays) {
  EXPECT_NE(dir_.wstring().find(L"Usuário Дмитрий ✓"), std::wstring::npos);
  EXPECT_EQ(utf8FromPath(dir_), dirText_);
  EXPECT_TRUE(fs::is_directory(dir_));
}

// The settings file is saved by writing a new file and renaming it over the old one: the old
// content is replaced whole, nothing is left beside it, and a folder outside the local code
// page makes no difference.
TEST_F(NonAsciiFolder, AtomicSaveReplacesAnExistingFile) {
  const fs::path file = dir_ / "config.cfg";
  ASSERT_TRUE(writeFileAtomically(file, "first version, rather longer than the second"));
  EXPECT_EQ(readWhole(file), "first version, rather longer than the second");
  ASSERT_TRUE(writeFileAtomically(file, "second"));
  EXPECT_EQ(readWhole(file), "second");
  const auto entries = std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
  EXPECT_EQ(entries, 1) << "a temporary file was left beside the settings file";
}

TEST_F(NonAsciiFolder, AFailedSaveNamesTheFolderInUtf8) {
  const fs::path file = dir_ / "missing folder" / "config.cfg";
  auto saved = writeFileAtomically(file, "content");
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message.find(dirText_), std::string::npos) << saved.error().message;
  EXPECT_TRUE(validUtf8(saved.error().message)) << saved.error().message;
}

}  // namespace
}  // namespace talvane::platform
