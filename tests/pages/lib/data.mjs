// Sample answers shaped like the application's JSON.
export const HOST_A = 'a3f1c29e7b4d5e6f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7';
export const HOST_B = '5be0d4c3a2918f7e6d5c4b3a29180f7e6d5c4b3a29180f7e6d5c4b3a29180f7e';
export const HOST_C = 'c0ffee00112233445566778899aabbccddeeff00112233445566778899aabbcc';

export const CODE = 'OV1.eyJuIjoiYTNmMWMyOWU3YjRkIiwiciI6WyJodHRwczovL3JlbGF5In0sInQiOiJ0b2tlbiJ9';

export function idle(overrides = {}) {
  return {
    phase: 'idle',
    phaseLabel: '未连接',
    message: '等待用户输入配对码。',
    detail: '',
    port: 8088,
    proxyUrl: 'http://127.0.0.1:8088',
    transportKind: null,
    transportDetail: null,
    hostNodeId: null,
    error: null,
    savedPort: 8088,
    reconnectCount: 0,
    lastHealthCheck: null,
    ...overrides,
  };
}

const LABELS = { connected: '已连接', reconnecting: '正在恢复连接', connecting: '正在连接', idle: '未连接' };

export function session(host, phase = 'connected', overrides = {}) {
  const port = overrides.port ?? 8088;
  return idle({
    phase,
    phaseLabel: LABELS[phase] ?? phase,
    message: '远程访问已就绪。',
    detail: `本地代理已监听 http://127.0.0.1:${port}，tcp_send_buffer=65536`,
    port,
    proxyUrl: `http://127.0.0.1:${port}`,
    transportKind: 'P2P 直连',
    transportDetail: '192.168.1.42:41641',
    hostNodeId: host,
    savedPort: port,
    lastHealthCheck: 1765790000,
    ...overrides,
  });
}

export function recent(host, overrides = {}) {
  return {
    hostNodeId: host,
    displayName: host.slice(0, 8) + '...' + host.slice(-6),
    lastConnectedAt: 1765790000,
    lastPort: 8088,
    lastTransportKind: 'P2P 直连',
    quickConnectAvailable: true,
    ...overrides,
  };
}

export function prefs(records = [], overrides = {}) {
  return {
    defaultPort: 8088,
    ipv4Only: false,
    recentConnections: records,
    configPath: '/home/user/.local/share/Orvik Viewer/viewer-config.json',
    ...overrides,
  };
}

// A main window with nothing connected.
export function mainAnswers(extra = {}) {
  return {
    get_viewer_status: { value: idle() },
    get_viewer_sessions: { value: [] },
    get_viewer_preferences: { value: prefs() },
    get_viewer_app_info: { value: { name: 'Orvik Viewer', version: '0.1.8' } },
    save_viewer_preferences: { value: prefs() },
    minimize_window: { value: null },
    toggle_maximize_window: { value: null },
    close_window: { value: null },
    show_remote_host: { value: null },
    set_remote_chrome: { value: null },
    get_viewer_downloads: { value: [] },
    ...extra,
  };
}

export function remoteAnswers(extra = {}) {
  return {
    get_viewer_sessions: { value: [] },
    get_viewer_preferences: { value: prefs() },
    minimize_window: { value: null },
    toggle_maximize_window: { value: null },
    close_window: { value: null },
    show_remote_host: { value: null },
    set_remote_chrome: { value: null },
    get_viewer_downloads: { value: [] },
    ...extra,
  };
}
