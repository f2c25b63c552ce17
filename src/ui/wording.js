// The application's own wording where the pages stand in for it: the status record the page makes up
// when a command fails or no application answers, and the labels of the connection phases. Kept word
// for word with the application's texts (session/status_wording.cpp), in one place.
(function () {
  'use strict';

  const DEFAULT_PORT = 8088;
  const DEFAULT_NAME = '远程显微镜';

  const PHASES = ['idle', 'starting', 'connecting', 'connected', 'reconnecting', 'error'];
  const BUSY_PHASES = ['connecting', 'starting', 'reconnecting'];

  const PHASE_LABELS = {
    idle: '未连接',
    starting: '正在连接',
    connecting: '正在连接',
    connected: '已连接',
    reconnecting: '正在恢复连接',
    error: '需要处理',
  };

  const MESSAGES = {
    idle: '等待用户输入配对码。',
    connecting: '正在建立加密通道...',
  };

  // The remote window's tabs say it shorter.
  const TAB_LABELS = { connected: '已连接', reconnecting: '恢复中' };

  const normalizePhase = (phase) => (PHASES.includes(phase) ? phase : 'idle');
  const isBusy = (phase) => BUSY_PHASES.includes(phase);
  const phaseLabel = (phase) => PHASE_LABELS[normalizePhase(phase)];

  function record(phase, fields) {
    return {
      phase,
      phaseLabel: PHASE_LABELS[phase],
      message: MESSAGES[phase] || '',
      detail: '',
      port: DEFAULT_PORT,
      proxyUrl: 'http://127.0.0.1:' + DEFAULT_PORT,
      transportKind: null,
      transportDetail: null,
      hostNodeId: null,
      error: null,
      savedPort: DEFAULT_PORT,
      reconnectCount: 0,
      lastHealthCheck: null,
      ...fields,
    };
  }

  const idleStatus = () => record('idle', {});
  const connectingStatus = () => record('connecting', {});

  function errorRecord(message, port) {
    return record('error', { message, port, proxyUrl: 'http://127.0.0.1:' + port, error: message, savedPort: null });
  }

  window.OrvikWording = Object.freeze({
    DEFAULT_PORT,
    DEFAULT_NAME,
    TAB_LABELS,
    normalizePhase,
    isBusy,
    phaseLabel,
    idleStatus,
    connectingStatus,
    errorRecord,
  });
})();
