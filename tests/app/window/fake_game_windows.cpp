// A stand-in for the game client: writes "<argument count>|<working directory>" to
// started.txt beside itself, then stays a moment, as a game would.
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t**) {
    wchar_t self[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder(self, length);
    folder.resize(folder.find_last_of(L'\\') + 1);
    wchar_t cwd[MAX_PATH];
    const DWORD cwd_length = ::GetCurrentDirectoryW(MAX_PATH, cwd);
    const std::wstring text = std::to_wstring(argc - 1) + L"|" + std::wstring(cwd, cwd_length);
    const std::wstring temporary = folder + L"started.tmp";
    HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written,
                nullptr);
    ::CloseHandle(file);
    ::MoveFileExW(temporary.c_str(), (folder + L"started.txt").c_str(), MOVEFILE_REPLACE_EXISTING);
    ::Sleep(2000);
    return 0;
}
