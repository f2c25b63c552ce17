/*
 * Turns a session lookup and a live gateway probe into rows of name, status and detail, and
 * converts such rows to JSON. A failed lookup ends the run with a single row, before the probe is
 * called; otherwise the rows come from the session's fields and the awaited probe adds the last
 * one.
 */
#include "diagnostics/checks.hpp"

#include "common/text.hpp"

namespace orvik::diagnostics {

namespace asio = boost::asio;

Json to_json(const DiagnosticCheck& check) {
    Json j = Json::object();
    j["name"] = check.name;
    j["status"] = check.status;
    j["detail"] = check.detail;
    return j;
}

Json to_json(const std::vector<DiagnosticCheck>& checks) {
    Json rows = Json::array();
    for (const auto& check : checks) rows.push_back(to_json(check));
    return rows;
}

asio::awaitable<std::vector<DiagnosticCheck>> run_viewer_diagnostics(Result<session::ViewerStatus> session,
                                                                     std::string host_node_id,
                                                                     GatewayProbe probe) {
    if (!session.ok())
        co_return std::vector<DiagnosticCheck>{{"Viewer 会话", "fail", session.error().message()}};
    // Refers into the by-value parameter, which lives in the coroutine frame and so stays valid
    // across the co_await below.
    const auto& s = *session;

    std::vector<DiagnosticCheck> checks;
    checks.push_back({"Viewer 会话", "ok", "已建立远程会话"});
    checks.push_back({"本地代理", s.port ? "ok" : "fail", s.proxyUrl.value_or("没有可用的本地访问地址")});
    checks.push_back({"远程主机", "ok", "主机标识 " + short_host_id(s.hostNodeId.value_or(host_node_id))});
    if (s.transportKind) {
        checks.push_back(
            {"传输路径", "ok", *s.transportKind + " (" + s.transportDetail.value_or("路径尚未稳定") + ")"});
    } else {
        // Only a warning: a session may exist before its path is settled.
        checks.push_back({"传输路径", "warn", "等待 P2P 或中继路径建立"});
    }

    // Must hold a callable, since invoking an empty std::function throws.
    const Status gateway = co_await probe();
    if (gateway.ok()) {
        checks.push_back({"远程网关", "ok", "访问凭据有效，远程显微镜响应正常"});
    } else {
        checks.push_back({"远程网关", "fail", gateway.error().message()});
    }
    co_return checks;
}

}  // namespace orvik::diagnostics
