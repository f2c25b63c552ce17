#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

#include "host/state_dir.hpp"
#include "host/windows/service_windows.hpp"

namespace orvik::host {
namespace {

// How long a start or stop may take before the command gives up waiting (the service goes on).
constexpr auto kStateDeadline = std::chrono::seconds(30);
constexpr auto kStatePoll = std::chrono::milliseconds(200);

int fail(const std::string& what, DWORD code) {
    std::cerr << "orvik-host: " << what << ": " << std::system_category().message(static_cast<int>(code))
              << std::endl;
    return 1;
}

struct ServiceHandle {
    SC_HANDLE handle;
    ~ServiceHandle() {
        if (handle != nullptr) ::CloseServiceHandle(handle);
    }
};

// One argument as CommandLineToArgvW and the C runtime read it back.
std::wstring quote_argument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t ch : arg) {
        if (ch == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        out.append(ch == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(ch);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

std::wstring own_executable() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// The service's command line: this program, always quoted (an unquoted path with a space would let
// C:\Program.exe run in its place), then the options exactly as the administrator typed them; the
// narrow argv could have lost characters outside the code page.
std::wstring service_command_line() {
    std::wstring line = L"\"" + own_executable() + L"\" service run";
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr) return line;
    for (int i = 3; i < argc; ++i) line += L" " + quote_argument(argv[i]);  // after "service install"
    ::LocalFree(argv);
    return line;
}

bool wait_for_state(SC_HANDLE service, DWORD wanted) {
    const auto deadline = std::chrono::steady_clock::now() + kStateDeadline;
    for (;;) {
        SERVICE_STATUS_PROCESS status{};
        DWORD size = 0;
        if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                    sizeof(status), &size))
            return false;
        if (status.dwCurrentState == wanted) return true;
        // A start that ended in a stop will not turn into a run.
        if (wanted == SERVICE_RUNNING && status.dwCurrentState == SERVICE_STOPPED) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kStatePoll);  // the manager offers no portable wake-up for this
    }
}

Status configure(SC_HANDLE service) {
    std::wstring description =
        L"Lets Orvik viewers reach this instrument's web gateway through a peer-to-peer tunnel.";
    SERVICE_DESCRIPTIONW about{description.data()};
    if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &about))
        return Error("cannot describe the service");
    // Restart after 5 s, twice, then after a minute; the count resets after a day without failure.
    SC_ACTION actions[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = 24 * 3600;
    failure.cActions = 3;
    failure.lpsaActions = actions;
    if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
        return Error("cannot set the service's restart on failure");
    // An exit with an error code counts as a failure too, not only a crash.
    // Wine's service manager lacks this level; a crash still restarts the service there.
    SERVICE_FAILURE_ACTIONS_FLAG on_error{TRUE};
    if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_error)) {
        if (::GetLastError() != ERROR_INVALID_LEVEL)
            return Error("cannot set the service's restart on an error exit");
        std::cerr << "orvik-host: this service manager restarts the service after a crash only, not after "
                     "an error exit"
                  << std::endl;
    }
    return ok_status();
}

}  // namespace

int install_service(const ServiceArgs& args) {
    // Made before the service first runs, with its access list, so credentials can be issued at once.
    auto dir = args.run.state_dir ? Result<std::filesystem::path>(*args.run.state_dir) : default_state_dir();
    if (!dir) {
        std::cerr << "orvik-host: " << dir.error().text() << std::endl;
        return 1;
    }
    if (auto made = ensure_state_dir(*dir); !made) {
        std::cerr << "orvik-host: " << made.error().text() << std::endl;
        return 1;
    }
    ServiceHandle manager{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE)};
    if (manager.handle == nullptr)
        return fail("cannot open the service control manager (run from an administrator's console)",
                    ::GetLastError());
    const std::wstring command = service_command_line();
    ServiceHandle service{::CreateServiceW(manager.handle, kServiceName, kServiceDisplayName,
                                           SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                           SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                           nullptr, nullptr)};
    if (service.handle == nullptr) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SERVICE_EXISTS)
            return fail("the service OrvikHost is installed already; `orvik-host service uninstall` first",
                        error);
        return fail("cannot install the service", error);
    }
    if (auto configured = configure(service.handle); !configured) {
        const DWORD error = ::GetLastError();
        ::DeleteService(service.handle);
        return fail(configured.error().text(), error);
    }
    std::cout << "installed OrvikHost" << std::endl;
    if (!::StartServiceW(service.handle, 0, nullptr))
        return fail("installed, but cannot start", ::GetLastError());
    if (!wait_for_state(service.handle, SERVICE_RUNNING)) {
        std::cerr << "orvik-host: installed, but the service did not reach running; see orvik-host.log in "
                  << dir->string() << std::endl;
        return 1;
    }
    std::cout << "running OrvikHost" << std::endl;
    return 0;
}

int uninstall_service() {
    ServiceHandle manager{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    if (manager.handle == nullptr)
        return fail("cannot open the service control manager (run from an administrator's console)",
                    ::GetLastError());
    ServiceHandle service{
        ::OpenServiceW(manager.handle, kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)};
    if (service.handle == nullptr) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
            std::cout << "not installed OrvikHost" << std::endl;
            return 0;
        }
        return fail("cannot open the service", error);
    }
    SERVICE_STATUS status{};
    if (!::ControlService(service.handle, SERVICE_CONTROL_STOP, &status)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_SERVICE_NOT_ACTIVE) return fail("cannot stop the service", error);
    }
    if (!wait_for_state(service.handle, SERVICE_STOPPED))
        std::cerr << "orvik-host: the service did not stop in time; removing it all the same" << std::endl;
    if (!::DeleteService(service.handle)) return fail("cannot remove the service", ::GetLastError());
    std::cout << "uninstalled OrvikHost" << std::endl;
    return 0;
}

}  // namespace orvik::host
