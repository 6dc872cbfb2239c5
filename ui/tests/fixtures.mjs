// View fixtures as the program builds them (key order of the program's view snapshot).
export const NOW = Date.UTC(2026, 2, 3, 13, 5, 0); // Tuesday 3 March 2026, 14:05 in Paris

export function snapshot(over = {}) {
  return {
    state: "up_to_date", pending: 0, last_sync_ok_at: Math.floor(NOW / 1000) - 120, last_error: null, realtime: true,
    needs_login: false, server: "https://cloud.exemple.fr", login: "alice", local: "/home/alice/Tolvane", remote: "",
    recent: [], issues: [], updated_at: Math.floor(NOW / 1000), folder: "f1", ...over,
  };
}

export function folder(over = {}) {
  return { id: "f1", local: "/home/alice/Tolvane", remote: "", state: "up_to_date", pending: 0, last_error: null, ...over };
}

export function view(over = {}) {
  return {
    connected: true, server: "https://cloud.exemple.fr", login: "alice", device_name: "portable",
    local: "/home/alice/Tolvane", remote: "", folders: [folder()],
    autostart: true, show_in_dock: true, notifications: true, auto_update: true, theme: "system", is_mac: true,
    snapshot: snapshot(), version: "0.1.25",
    saved: { server: "https://cloud.exemple.fr", login: "alice", device: "portable", remember: true }, has_password: true,
    paused_since: null, suggested: "/home/alice/Tolvane", excludes: ["*.tmp", "node_modules"], exclude_labels: ["Fichiers temporaires", ""],
    update_available: null, device_question_at: null, ...over,
  };
}

export function signedOut(over = {}) {
  return view({
    connected: false, server: "", login: "", device_name: "", local: null, remote: "", folders: [], snapshot: null,
    saved: { server: "", login: "", device: "", remember: false }, has_password: false, ...over,
  });
}

// Connected, no folder yet: the first-run setup.
export function noFolder(over = {}) {
  return view({ local: null, remote: "", folders: [], snapshot: null, ...over });
}
