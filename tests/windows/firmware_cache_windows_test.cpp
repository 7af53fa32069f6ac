#include "firmware/firmware_cache.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "platform/system.h"
#include "platform/windows_text.h"

namespace talvane::firmwarecache {
namespace {

namespace fs = std::filesystem;

bool isDirectoryW(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// FIRMWARE_CACHE_DIR names the cache folder in UTF-8; a folder such as C:\Users\Дмитрий\Прошивки
// must be made under its own name, not under the same bytes read in the local code page, and the
// files in it listed by their own names.
TEST(WindowsFirmwareCache, FolderFromTheEnvironmentKeepsItsName) {
  wchar_t temp[MAX_PATH + 1] = {};
  ASSERT_NE(::GetTempPathW(MAX_PATH + 1, temp), 0u);
  std::random_device rd;
  const std::wstring folder = std::wstring(temp) + L"Прошивки ✓ " + std::to_wstring(rd());
  ASSERT_TRUE(::SetEnvironmentVariableW(L"FIRMWARE_CACHE_DIR", folder.c_str()));

  FirmwareCache cache(cacheDirFromEnvironment(platform::getEnv));
  ::SetEnvironmentVariableW(L"FIRMWARE_CACHE_DIR", nullptr);
  ASSERT_TRUE(cache.Init());
  EXPECT_TRUE(isDirectoryW(folder)) << "the cache folder was not made under its own name";

  const std::wstring file = folder + L"\\прошивка-1.2.tar.gz";
  HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(handle, "firmware", 8, &written, nullptr));
  ::CloseHandle(handle);

  const std::string name = platform::utf8FromWide(L"прошивка-1.2.tar.gz");
  EXPECT_TRUE(cache.Has(name));
  const auto listed = cache.List();
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().filename, name);
  EXPECT_EQ(listed->front().size, 8);
  const auto content = cache.Get(name);
  ASSERT_TRUE(content) << content.error().message;
  EXPECT_EQ(*content, "firmware");

  std::error_code ec;
  fs::remove_all(fs::path(folder), ec);
}

}  // namespace
}  // namespace talvane::firmwarecache
