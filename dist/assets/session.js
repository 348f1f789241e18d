// The client's session cycle: once at start clear the native credentials and read the
// device fingerprint; then every 60 seconds read the runtime status, skip the cycle
// while it is "paused", and pass the status on to the tray.

import { invoke, errorText } from "./bridge.js";

export const CYCLE_MS = 60_000;

export class Session {
  constructor({ onStatus, onFingerprint, onCycle, audioLabel }) {
    this.onStatus = onStatus;
    this.onFingerprint = onFingerprint;
    this.onCycle = onCycle;
    this.audioLabel = audioLabel;
    this.status = "starting";
    this.progress = 0;
    this.heartbeats = 0;
    this.timer = null;
  }

  async start() {
    try {
      await invoke("clear_native_auth");
    } catch (error) {
      this.onCycle(`clear_native_auth failed: ${errorText(error)}`);
    }
    try {
      this.onFingerprint(await invoke("get_device_fingerprint"));
    } catch (error) {
      this.onFingerprint(`unavailable (${errorText(error)})`);
    }
    await this.cycle();
    this.timer = setInterval(() => this.cycle(), CYCLE_MS);
  }

  async readStatus() {
    const answer = await invoke("get_runtime_status");
    this.status = answer.status;
    this.onStatus(answer);
    return answer;
  }

  async cycle() {
    let answer;
    try {
      answer = await this.readStatus();
    } catch (error) {
      this.onCycle(`status failed: ${errorText(error)}`);
      return;
    }
    if (answer.status === "paused") {
      this.onCycle(`skipped (paused) at ${new Date().toLocaleTimeString()}`);
      return;
    }
    this.heartbeats += 1;
    await this.publish();
    this.onCycle(`cycle ${this.heartbeats} at ${new Date().toLocaleTimeString()}`);
  }

  // Rewrites the tray's status line, progress line and tooltip.
  async publish() {
    try {
      await invoke("update_tray_status", {
        status: `${this.status} (${this.audioLabel()})`,
        progress: this.progress,
        heartbeats: this.heartbeats,
      });
    } catch (error) {
      this.onCycle(`tray update failed: ${errorText(error)}`);
    }
  }
}
