// The script texts the application evaluates in the remote page, built the way it builds them: text
// arguments as JSON string literals, numbers in decimal, fixed texts single-quoted.
const lit = (text) => JSON.stringify(String(text));
const P = 'window.__orvikDownloads?.';

export const scripts = {
  add: (id, name, url) =>
    `${P}add({id:${lit(id)}, filename:${lit(name)}, url:${lit(url)}, state:'progressing', progress:0, downloadedBytes:0, totalBytes:0, size:'-'});`,
  addFailed: (id, name, url) =>
    `${P}add({id:${lit(id)}, filename:${lit(name)}, url:${lit(url)}, state:'failed', progress:0, size:'-', error:'下载任务初始化失败'});`,
  start: (id, name, total, size) => `${P}update(${lit(id)}, {filename:${lit(name)}, totalBytes:${total}, progress:0, size:${lit(size)}});`,
  progress: (id, downloaded, total, progress, size) =>
    `${P}update(${lit(id)}, {downloadedBytes:${downloaded}, totalBytes:${total}, progress:${progress}, size:${lit(size)}});`,
  completion: (id, downloaded, total, name, size, path) =>
    `${P}update(${lit(id)}, {state:'completed', progress:100, downloadedBytes:${downloaded}, totalBytes:${total}, filename:${lit(name)}, size:${lit(size)}, savedPath:${lit(path)}});`,
  waiting: (id) => `${P}update(${lit(id)}, {size:'排队等待中'});`,
  cancelled: (id) => `${P}update(${lit(id)}, {state:'cancelled', size:'已取消'});`,
  failure: (id, error) => `${P}update(${lit(id)}, {state:'failed', error:${lit(error)}});`,
  completedByUrl: (url, name, size, path) =>
    `${P}updateByUrl(${lit(url)}, {state:'completed', progress:100, filename:${lit(name)}, size:${lit(size)}, savedPath:${lit(path)}});`,
  failedByUrl: (url, name) => `${P}updateByUrl(${lit(url)}, {state:'failed', filename:${lit(name)}, error:'下载失败'});`,
  incompleteByUrl: (url) => `${P}updateByUrl(${lit(url)}, {state:'failed', error:'下载未完成'});`,
};
