// The shell's "open" verb on the address: the user's default browser, as a double click would.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <string>

#include "platform/open_url.hpp"
#include "platform/windows/win_error_text.hpp"

namespace orvik::platform {

Status open_local_proxy_in_browser(std::uint16_t port) {
    const std::string url = local_proxy_url(port);
    const std::wstring wide(url.begin(), url.end());  // ASCII by construction
    // Shell extensions a verb may reach expect COM on the calling thread.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // ShellExecuteW's result is an error code below 33, else success.
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (SUCCEEDED(com)) ::CoUninitialize();
    if (result <= 32) return Error("cannot open the browser: " + win_error_text(static_cast<DWORD>(result)));
    return ok_status();
}

}  // namespace orvik::platform
