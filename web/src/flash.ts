// What a bulk flash will do, before it is sent: the confirmation shows it, the request is made
// from it, and a retry of the failed miners of a task builds one from the task's record.

// The agent refuses more miners at a time than this.
export const maxParallelLimit = 50;
// The agent's parallelism when a request names none.
export const defaultParallel = 3;

export interface FlashPlan {
  mode: 'install' | 'update';
  macs: string[];
  firmwareUrl?: string;
  version?: string;
  maxParallel: number;
  pilot: boolean;
  stopAfterFailures?: number;
  retryOf?: string; // the task whose failed miners this flashes again
}

// Why the "Miners at a time" text cannot be sent, or null. Empty means the agent's default.
export function parallelProblem(text: string): string | null {
  const t = text.trim();
  if (t === '') return null;
  const n = Number(t);
  if (!/^\d+$/.test(t) || n < 1 || n > maxParallelLimit) return `Miners at a time must be a whole number from 1 to ${maxParallelLimit}.`;
  return null;
}

export function parallelOf(text: string): number {
  const t = text.trim();
  return t === '' ? defaultParallel : Number(t);
}

// The file a URL names (its last path element), for the confirmation.
export function fileNameOf(url: string): string {
  const last = (path: string) => path.split('/').filter(Boolean).pop() ?? '';
  try {
    const u = new URL(url);
    let name = last(u.pathname);
    try {
      name = decodeURIComponent(name);
    } catch {
      // a stray % stays as it is
    }
    return name || u.host;
  } catch {
    return last(url.split(/[?#]/)[0]) || url;
  }
}

// The agent keeps no credentials in its records: a URL that had some comes back with *** in
// their place and can no longer be fetched.
export function isRedacted(url: string | undefined): boolean {
  return !!url && url.includes('***');
}

export function requestBody(plan: FlashPlan): Record<string, unknown> {
  const body: Record<string, unknown> = { asic_macs: plan.macs, max_parallel_updates: String(plan.maxParallel) };
  if (plan.pilot) body.pilot = true;
  if (plan.stopAfterFailures) body.stop_after_failures = plan.stopAfterFailures;
  if (plan.mode === 'install') body.firmware_url = plan.firmwareUrl;
  else body.version = plan.version;
  return body;
}

const messages: Record<string, string> = {
  success: 'Success',
  'error:asic_not_found': 'ASIC not found or unreachable',
  'error:get_miner_info_failed': 'Failed to get miner info from device',
  'error:firmware_file_not_found': 'Firmware file not found for version/model/board/memory',
  'error:firmware_download_failed': 'Failed to download firmware',
  'error:firmware_upload_failed': 'Firmware upload to device failed',
  'error:miner_not_back': 'Miner did not come back after the firmware install',
  'error:firmware_version_mismatch': 'Miner runs another firmware version after the install',
  'skipped:batch_stopped': 'Not flashed: the batch stopped',
};

// The message of a flash result code; a code this page does not know is shown as it is.
export function resultMessage(code: string): string {
  return messages[code] ?? code;
}

export interface FlashOutcomeRow {
  mac: string;
  status?: string;
  result_code?: string;
  err_code?: string;
}

export function outcomeOf(row: FlashOutcomeRow): string {
  return row.result_code || row.err_code || row.status || '';
}

// A miner that did not end with the new firmware. Once the task has ended, that includes the
// miners it never reached; while it runs, only those that already failed.
export function isFailed(row: FlashOutcomeRow, taskFinished: boolean): boolean {
  const outcome = outcomeOf(row);
  if (outcome === 'success' || row.status === 'completed') return false;
  if (row.status === 'error' || outcome.startsWith('error:') || outcome.startsWith('skipped:')) return true;
  return taskFinished;
}

// A new task of the same kind on the failed miners, why there can be none, or null when no
// miner failed.
export function retryPlan(
  task: { task_id: string; mode: string; version?: string; firmware_url?: string; max_parallel?: number },
  failed: string[],
): FlashPlan | string | null {
  if (failed.length === 0) return null;
  const mode = task.mode === 'update' ? 'update' : 'install';
  if (mode === 'install' && !task.firmware_url) return 'The task does not record its firmware URL.';
  if (mode === 'install' && isRedacted(task.firmware_url))
    return "The task's URL carried credentials, which the agent does not keep: start a new install with the full URL.";
  if (mode === 'update' && !task.version) return 'The task does not record its version.';
  const parallel = task.max_parallel && task.max_parallel >= 1 ? Math.min(task.max_parallel, maxParallelLimit) : defaultParallel;
  return {
    mode,
    macs: failed,
    firmwareUrl: mode === 'install' ? task.firmware_url : undefined,
    version: mode === 'update' ? task.version : undefined,
    maxParallel: parallel,
    pilot: false,
    retryOf: task.task_id,
  };
}
