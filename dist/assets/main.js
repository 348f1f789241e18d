// Entry module: wires the views, the audio and the session cycle to the shell.

import { listen } from "./bridge.js";
import { Session } from "./session.js";
import { QUERIES, runQuery } from "./content.js";
import { exportDeck, starterDeck } from "./deck.js";

const $ = (id) => document.getElementById(id);

function formatUptime(seconds) {
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = seconds % 60;
  return `${h}h ${String(m).padStart(2, "0")}m ${String(s).padStart(2, "0")}s`;
}

// Audio: muted or not is the page's state; the tray's "Toggle Audio" flips it.
const theme = $("theme");
const audioLabel = () => (theme.muted ? "audio muted" : "audio on");
function showAudio() {
  $("audio-state").textContent = audioLabel();
  document.body.dataset.audio = theme.muted ? "muted" : "on";
}

const session = new Session({
  onStatus: ({ status, uptimeSeconds }) => {
    $("runtime-status").textContent = status;
    $("runtime-uptime").textContent = formatUptime(Number(uptimeSeconds));
  },
  onFingerprint: (fp) => {
    $("device-fingerprint").textContent = fp;
  },
  onCycle: (line) => {
    $("cycle-state").textContent = line;
  },
  audioLabel,
});

async function toggleAudio() {
  theme.muted = !theme.muted;
  showAudio();
  // Make each toggle visible outside the page as well: in the tray's status and tooltip.
  await session.publish();
}

function setUpContent() {
  const select = $("content-command");
  for (const [command, label] of QUERIES) select.append(new Option(label, command));
  let lastItems = [];
  $("content-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const command = select.value;
    $("content-summary").textContent = `Loading ${command}…`;
    const answer = await runQuery(command);
    if (answer.ok) {
      lastItems = answer.items;
      $("content-summary").textContent = `${command}: ${answer.items.length} item(s)`;
      $("content-output").textContent = answer.text.slice(0, 4000);
      $("deck-summary").textContent = `Deck from ${command}: ${Math.min(lastItems.length, 12)} card(s).`;
    } else {
      $("content-summary").textContent = `${command} failed`;
      $("content-output").textContent = answer.text;
    }
  });
  $("export-deck").addEventListener("click", async () => {
    $("export-state").textContent = "Exporting…";
    $("export-state").textContent = await exportDeck(starterDeck(lastItems));
  });
}

function setUpAudio() {
  theme.muted = false;
  showAudio();
  $("toggle-audio").addEventListener("click", () => {
    // Playing needs a gesture in the page; after that the button mutes and unmutes.
    if (theme.paused) {
      theme.play().catch(() => {});
    } else {
      toggleAudio();
    }
  });
  listen("tray-toggle-audio", () => toggleAudio()).catch((error) => {
    $("audio-state").textContent = `tray events unavailable (${error})`;
  });
}

setUpContent();
setUpAudio();
$("refresh-status").addEventListener("click", () => session.readStatus().catch(() => {}));
session.start();
