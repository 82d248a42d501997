// The page's command module: one wrapper per native command, the two event subscriptions and
// the formatters that every panel shares.
import { shell } from './shell';

export interface Config {
  api_url: string;
  cdn_base: string;
  install_dir: string;
}

export interface Status {
  logged_in: boolean;
  username: string | null;
  installed_build: string | null;
  updating: boolean;
  game_running: boolean;
  config: Config;
}

export interface UpdateCheck {
  installed: string | null;
  latest: string;
  fetch_entries: number;
  fetch_bytes: number;
  reuse_entries: number;
  reuse_bytes: number;
  range_requests: number;
}

export interface LogFile {
  name: string;
  len: number;
  modified_unix: number;
}

export interface GameExit {
  code: number | null;
  log: string;
  secs: number;
}

export type Progress =
  | { state: 'idle' }
  | { state: 'checking' }
  | {
      state: 'downloading';
      done_bytes: number;
      total_bytes: number;
      bytes_per_sec: number;
      eta_secs: number | null;
      ranges_done: number;
      ranges_total: number;
    }
  | { state: 'fetching_binary'; done_bytes: number; total_bytes: number; bytes_per_sec: number }
  | { state: 'verifying'; done_bytes: number; total_bytes: number }
  | { state: 'installing' }
  | { state: 'ready'; build: string }
  | { state: 'up_to_date'; build: string }
  | { state: 'failed'; error: string };

/** A failure as the text the page shows: the native side's error text is already one. */
export function failureText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

async function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await shell().invoke(cmd, args)) as T;
  } catch (e) {
    throw failureText(e);
  }
}

export const status = () => call<Status>('status');
export const login = (ident: string, password: string) =>
  call<Status>('login', { ident, password });
export const register = (email: string, username: string, password: string) =>
  call<Status>('register', { email, username, password });
export const logout = () => call<Status>('logout');
export const checkUpdate = () => call<UpdateCheck>('check_update');
export const startUpdate = () => call<null>('start_update');
export const launchGame = () => call<string>('launch_game');
export const listLogs = () => call<LogFile[]>('list_logs');
export const readLog = (name: string, maxBytes?: number) =>
  call<string>('read_log', { name, maxBytes: maxBytes ?? null });
export const clearLogs = () => call<LogFile[]>('clear_logs');
export const logsDir = () => call<string>('logs_dir');
export const openLogsDir = () => call<null>('open_logs_dir');
export const saveSettings = (config: Config) =>
  call<Status>('save_settings', {
    // A plain record, whatever reactive wrapper the caller holds.
    config: { api_url: config.api_url, cdn_base: config.cdn_base, install_dir: config.install_dir },
  });

export const onProgress = (callback: (progress: Progress) => void) =>
  shell().listen('update://progress', (payload) => callback(payload as Progress));
export const onGameExited = (callback: (exit: GameExit) => void) =>
  shell().listen('game://exited', (payload) => callback(payload as GameExit));

/** Decimal units: "999 B", "1 kB", "1.5 MB", "1.00 GB". */
export function fmtBytes(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(2)} GB`;
  if (bytes >= 1e6) return `${(bytes / 1e6).toFixed(1)} MB`;
  if (bytes >= 1e3) return `${(bytes / 1e3).toFixed(0)} kB`;
  return `${bytes} B`;
}

export function fmtRate(bytesPerSec: number): string {
  return bytesPerSec <= 0 ? '—' : `${fmtBytes(bytesPerSec)}/s`;
}

const two = (n: number) => String(n).padStart(2, '0');

/** "1:30", "1:02:05"; "—" when there is no value. */
export function fmtDuration(secs: number | null | undefined): string {
  if (secs === null || secs === undefined || secs < 0) return '—';
  const whole = Math.round(secs);
  if (whole >= 3600)
    return `${Math.floor(whole / 3600)}:${two(Math.floor(whole / 60) % 60)}:${two(whole % 60)}`;
  return `${Math.floor(whole / 60)}:${two(whole % 60)}`;
}

/** Unix seconds as local date and time; "" for 0 or nothing. */
export function fmtTime(unixSecs: number | null | undefined): string {
  if (!unixSecs) return '';
  return new Date(unixSecs * 1000).toLocaleString();
}

export function phaseLabel(progress: Progress): string {
  switch (progress.state) {
    case 'idle':
      return 'Ready';
    case 'checking':
      return 'Checking for updates';
    case 'downloading':
      return 'Downloading';
    case 'fetching_binary':
      return 'Downloading game';
    case 'verifying':
      return 'Verifying';
    case 'installing':
      return 'Installing';
    case 'ready':
      return `Installed ${progress.build}`;
    case 'up_to_date':
      return 'Up to date';
    case 'failed':
      return 'Failed';
    default:
      return '';
  }
}

/** Whole per cent for the phases that count bytes, else null. */
export function phasePercent(progress: Progress): number | null {
  switch (progress.state) {
    case 'downloading':
    case 'fetching_binary':
    case 'verifying':
      if (progress.total_bytes === 0) return 0;
      return Math.min(100, Math.round((100 * progress.done_bytes) / progress.total_bytes));
    default:
      return null;
  }
}

/** Puts the text on the clipboard; when the clipboard is refused, copies it through a
 *  hidden text area. Never reports anything. */
export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // fall back below
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.top = '0';
  area.style.left = '0';
  area.style.opacity = '0';
  document.body.appendChild(area);
  try {
    area.select();
    document.execCommand('copy');
  } catch {
    // nothing to report
  } finally {
    area.remove();
  }
}
