// The Windows program's version resource: the project's version, where Explorer shows it.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace {

// Reads the version resource of the built executable and checks that both of its forms carry the
// project's version: the binary fixed block and the string table. One buffer, filled after its
// size is asked for, serves each query, and the pointers that come back lead into that buffer, so
// it has to outlive them.
const std::wstring PROGRAM = std::wstring(L"" PATCHER_BIN_DIR L"/" PATCHER_CLIENT_NAME L".exe");

std::wstring string_value(const std::vector<char>& info, const wchar_t* name) {
    void* value = nullptr;
    UINT size = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!::VerQueryValueW(info.data(), key.c_str(), &value, &size) || size == 0) return {};
    // The text lies inside info and ends at its null, so it is copied out here. A missing or
    // zero-length entry has already returned an empty string.
    return std::wstring(static_cast<const wchar_t*>(value));
}

TEST(ProgramOnWindows, CarriesTheProjectVersionInItsVersionResource) {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(PROGRAM.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version resource, error " << ::GetLastError();
    std::vector<char> info(size);
    ASSERT_TRUE(::GetFileVersionInfoW(PROGRAM.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_size = 0;
    ASSERT_TRUE(
        ::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size));
    ASSERT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // Each DWORD packs two 16-bit parts: for 1.2.3 the MS half is 0x00010002 and the LS half
    // starts with 3. The fourth part is left out of the comparison.
    const std::string version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(version, PATCHER_PROJECT_VERSION);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);

    // The literal's array includes its terminating null. Without the - 1 that null would become
    // part of text and no comparison would match.
    const std::wstring text(std::begin(PATCHER_PROJECT_VERSION),
                            std::end(PATCHER_PROJECT_VERSION) - 1);
    EXPECT_EQ(string_value(info, L"FileVersion"), text);
    EXPECT_EQ(string_value(info, L"ProductVersion"), text);
    EXPECT_EQ(string_value(info, L"ProductName"), L"Patcher Client");
    EXPECT_EQ(string_value(info, L"OriginalFilename"), L"PatcherClient.exe");
}

}  // namespace
