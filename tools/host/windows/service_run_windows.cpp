#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <system_error>

#include "common/path_text.hpp"
#include "host/host_agent.hpp"
#include "host/host_log.hpp"
#include "host/service.hpp"
#include "host/state_dir.hpp"
#include "host/stop_request.hpp"
#include "host/windows/service_windows.hpp"

namespace orvik::host {
namespace {

// The service manager calls service_main without a context: what it needs lives here, set before
// the dispatcher starts and read only after.
const RunArgs* g_run_args = nullptr;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
StopRequest g_stop;
std::mutex g_status_mutex;  // the handler's thread and service_main both report

void report(DWORD state, int exit_code = 0) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    // A service-specific code: the manager's restart-on-failure takes it as a failure.
    status.dwWin32ExitCode = exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_code);
    status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 10'000;
    std::lock_guard lock(g_status_mutex);
    ::SetServiceStatus(g_status_handle, &status);
}

DWORD WINAPI control_handler(DWORD control, DWORD, void*, void*) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            report(SERVICE_STOP_PENDING);
            g_stop.request();
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// The log lines (stderr) go to orvik-host.log in the state folder, appended. stdout, which carries
// a pairing code when the agent issues one, goes nowhere: a secret is never written to the log.
Status log_to_state_folder(const RunArgs& args) {
    auto dir = args.state_dir ? Result<std::filesystem::path>(*args.state_dir) : default_state_dir();
    if (!dir) return std::move(dir).error();
    if (auto made = ensure_state_dir(*dir); !made) return made;
    const std::filesystem::path log = *dir / L"orvik-host.log";
    const int fd = ::_wopen(log.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                            _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return Error("cannot open " + path_to_utf8(log) + ": " + std::generic_category().message(errno));
    const int nowhere = ::_wopen(L"NUL", _O_WRONLY | _O_BINARY | _O_NOINHERIT);
    if (nowhere < 0) return Error("cannot open NUL: " + std::generic_category().message(errno));
    if (::_dup2(fd, 2) != 0 || ::_dup2(nowhere, 1) != 0)
        return Error("cannot redirect the output: " + std::generic_category().message(errno));
    ::_close(fd);
    ::_close(nowhere);
    return ok_status();
}

void WINAPI service_main(DWORD, LPWSTR*) {
    g_status_handle = ::RegisterServiceCtrlHandlerExW(kServiceName, control_handler, nullptr);
    if (g_status_handle == nullptr) return;
    report(SERVICE_START_PENDING);
    if (auto logging = log_to_state_folder(*g_run_args); !logging) {
        // Nowhere to write yet: the manager's event log shows the exit code.
        report(SERVICE_STOPPED, 3);
        return;
    }
    log_line("service_started");
    report(SERVICE_RUNNING);
    const int code = run_host(*g_run_args, &g_stop);
    log_line("service_stopped code=" + std::to_string(code));
    report(SERVICE_STOPPED, code);
}

}  // namespace

int run_as_service(const ServiceArgs& args) {
    g_run_args = &args.run;
    wchar_t name[sizeof(kServiceName) / sizeof(wchar_t)];
    std::copy(std::begin(kServiceName), std::end(kServiceName), name);
    SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
    // Returns once service_main has ended.
    if (::StartServiceCtrlDispatcherW(table)) return 0;
    const DWORD error = ::GetLastError();
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        std::cerr << "orvik-host: `service run` is for the service control manager; in a console run "
                     "`orvik-host --gateway ...`\n";
        return 2;
    }
    std::cerr << "orvik-host: cannot reach the service control manager: "
              << std::system_category().message(static_cast<int>(error)) << std::endl;
    return 1;
}

int run_service_command(const ServiceArgs& args) {
    switch (args.action) {
        case ServiceArgs::Action::install:
            return install_service(args);
        case ServiceArgs::Action::uninstall:
            return uninstall_service();
        case ServiceArgs::Action::run:
            return run_as_service(args);
    }
    return 2;
}

}  // namespace orvik::host
