// What the Play panel derives from its props: which phases count as work in progress,
// whether an update is offered, and the panel's composed texts.
import {
  fmtBytes,
  fmtDuration,
  fmtRate,
  phaseLabel,
  phasePercent,
  type GameExit,
  type Progress,
  type Status,
  type UpdateCheck,
} from './launcherApi';

const NBSP = '\u00a0';
/** A middle dot between no-break spaces, then an ordinary space. */
const SEP = `${NBSP}·${NBSP} `;

/** The update is changing the install (checking alone does not count). */
export function isActive(p: Progress): boolean {
  return (
    p.state === 'downloading' ||
    p.state === 'fetching_binary' ||
    p.state === 'verifying' ||
    p.state === 'installing'
  );
}

/** The last check found a build other than the installed one (none installed differs too). */
export function needsUpdate(u: UpdateCheck | null): boolean {
  return u != null && u.installed !== u.latest;
}

export function isWorking(busy: boolean, st: Status, p: Progress): boolean {
  return busy || st.updating || isActive(p);
}

export function buildLine(installed: string | null, u: UpdateCheck | null): string {
  return `Installed: ${installed ?? 'none'} ` + (u ? `${SEP}Latest: ${u.latest}` : '');
}

export function updateSummary(u: UpdateCheck): string {
  if (!needsUpdate(u)) return 'Up to date.';
  let s =
    `${u.fetch_entries} files, ${fmtBytes(u.fetch_bytes)} to download ` +
    `in ${u.range_requests} ${u.range_requests === 1 ? 'request' : 'requests'} `;
  if (u.reuse_bytes > 0) s += `${SEP}${fmtBytes(u.reuse_bytes)} reused from this install`;
  return s;
}

export function phaseLine(p: Progress): string {
  const percent = phasePercent(p);
  return phaseLabel(p) + (percent != null ? `${NBSP}— ${percent}%` : '');
}

/** The download's detail after the phase line; empty in every other phase. */
export function rangesLine(p: Progress): string {
  if (p.state !== 'downloading') return '';
  return ` (${p.ranges_done}/${p.ranges_total} ranges, ${fmtRate(p.bytes_per_sec)}, ETA ${fmtDuration(p.eta_secs)})`;
}

export function exitLine(e: GameExit): string {
  const how =
    e.code === null || e.code === undefined
      ? 'unexpectedly'
      : e.code === 0
        ? 'normally'
        : `with error code ${e.code}`;
  return `Last session ended ${how} after ${fmtDuration(e.secs)}. `;
}
