export interface MinerData {
  id: number;
  ip: string;
  hostname: string;
  model: string;
  platform: string;
  install_type: string;
  build_name: string;
  version: string;
  selected_version: string;
  mac?: string;
  fw_name?: string;
  fw_version?: string;
  status?: string;
  asic_status?: string;
  has_agent_key?: boolean;
  telemetry_delivered_at?: string;
  telemetry_error?: string;
}

export const minerFields: (keyof MinerData)[] = [
  'id', 'ip', 'hostname', 'model', 'platform', 'install_type', 'build_name', 'version', 'selected_version',
  'mac', 'fw_name', 'fw_version', 'status', 'asic_status', 'has_agent_key',
  'telemetry_delivered_at', 'telemetry_error',
];

export interface ServerOption {
  id: string;
  label: string;
}

export interface Settings {
  api_key: string;
  password: string;
  scan_networks: string;
  scan_interval: number;
  node_id: string;
  farm_hash_id: string;
  grpc_server: string;
  max_parallel_updates: string;
  max_parallel_discovery_ip: string;
  firmware_bins_url: string;
  firmware_version_list: string[] | null;
  build_name: string;
}

export interface SettingsResponse {
  settings: Settings;
  // Whether the agent has an API key; settings.api_key then shows it masked.
  api_key_set?: boolean;
  // Whether a web password is set; the password itself is never returned.
  web_password_set?: boolean;
  server_options?: ServerOption[];
  grpc_server_auto: boolean;
  grpc_server_median_ms?: number;
  active_grpc_server?: string;
  status: string;
  message?: string;
  message_code?: string;
}

export interface BatchResponse {
  status?: string;
  success?: boolean;
  message: string;
  message_code?: string;
  count?: number;
  results?: Record<string, string>;
  result_messages?: Record<string, string>;
}

export interface FirmwareFileRecord {
  label: string;
  url: string;
  kind?: string;
  partner_url?: string;
  file_size?: number;
}
export interface FirmwareTree {
  partner: string;
  versions: { version: string; asics: { asic: string; boards: { board: string; memories: { memory: string; files: FirmwareFileRecord[] }[] }[] }[] }[];
}
export interface FirmwareListResponse {
  firmwares: FirmwareTree[] | null;
  last_version: string;
}

export interface DownloadTask {
  task_id: string;
  status: string;
  progress: number;
  speed_mbps?: number;
  filename?: string;
  file_path?: string;
  error?: string;
  total_bytes?: number;
  downloaded_bytes?: number;
}

export interface CachedFirmware {
  filename: string;
  size: number;
  downloaded_at: string;
}

export interface MinerFlashStatus {
  mac: string;
  ip?: string;
  status: string;
  stage: string;
  progress: number;
  err_code?: string;
  err_message?: string;
  result_code?: string;
  // The firmware version the miner ran before the flash and after it came back (rows of
  // older agents carry neither).
  version_before?: string;
  version_after?: string;
  updated_at?: string;
}

export interface FlashSummary {
  total: number;
  completed: number;
  failed: number;
  running: number;
  pending: number;
}

export interface FlashTask {
  task_id: string;
  mode: string;
  status: string;
  version?: string;
  firmware_url?: string;
  max_parallel: number;
  started_at: string;
  finished_at?: string;
  summary: FlashSummary;
  miners: MinerFlashStatus[];
}

export type PushEvent = { type: string; [key: string]: unknown };
