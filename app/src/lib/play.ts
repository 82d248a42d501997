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
export function isActive(progress: Progress): boolean {
  return (
    progress.state === 'downloading' ||
    progress.state === 'fetching_binary' ||
    progress.state === 'verifying' ||
    progress.state === 'installing'
  );
}

/** The last check found a build other than the installed one (none installed differs too). */
export function needsUpdate(check: UpdateCheck | null): boolean {
  return check != null && check.installed !== check.latest;
}

export function isWorking(busy: boolean, status: Status, progress: Progress): boolean {
  return busy || status.updating || isActive(progress);
}

export function buildLine(installed: string | null, check: UpdateCheck | null): string {
  return `Installed: ${installed ?? 'none'} ` + (check ? `${SEP}Latest: ${check.latest}` : '');
}

export function updateSummary(check: UpdateCheck): string {
  if (!needsUpdate(check)) return 'Up to date.';
  let summary =
    `${check.fetch_entries} files, ${fmtBytes(check.fetch_bytes)} to download ` +
    `in ${check.range_requests} ${check.range_requests === 1 ? 'request' : 'requests'} `;
  if (check.reuse_bytes > 0)
    summary += `${SEP}${fmtBytes(check.reuse_bytes)} reused from this install`;
  return summary;
}

export function phaseLine(progress: Progress): string {
  const percent = phasePercent(progress);
  return phaseLabel(progress) + (percent != null ? `${NBSP}— ${percent}%` : '');
}

/** The download's detail after the phase line; empty in every other phase. */
export function rangesLine(progress: Progress): string {
  if (progress.state !== 'downloading') return '';
  return ` (${progress.ranges_done}/${progress.ranges_total} ranges, ${fmtRate(progress.bytes_per_sec)}, ETA ${fmtDuration(progress.eta_secs)})`;
}

export function exitLine(exit: GameExit): string {
  const how =
    exit.code === null || exit.code === undefined
      ? 'unexpectedly'
      : exit.code === 0
        ? 'normally'
        : `with error code ${exit.code}`;
  return `Last session ended ${how} after ${fmtDuration(exit.secs)}. `;
}
