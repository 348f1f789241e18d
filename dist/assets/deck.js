// "Export deck": the shell's save dialog, then write_file_bytes; a browser download
// when the shell refuses the write.

import { invoke, saveDialog, errorText } from "./bridge.js";

export function starterDeck(cards = []) {
  const picked = cards
    .slice(0, 12)
    .map((card, i) => ({ id: card?._id ?? card?.id ?? `card-${i + 1}`, name: card?.name ?? null }));
  return {
    name: "Starter deck",
    exportedAt: new Date().toISOString(),
    cards: picked.length > 0 ? picked : [{ id: "card-1", name: "Mekron" }],
  };
}

function download(fileName, text) {
  const url = URL.createObjectURL(new Blob([text], { type: "application/json" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = fileName;
  document.body.append(link);
  link.click();
  link.remove();
  URL.revokeObjectURL(url);
}

// Resolves to a line describing what happened.
export async function exportDeck(deck) {
  const fileName = "deck.json";
  const text = JSON.stringify(deck, null, 2);
  let path;
  try {
    path = await saveDialog(fileName);
  } catch (error) {
    download(fileName, text);
    return `Save dialog failed (${errorText(error)}); downloaded instead.`;
  }
  if (!path) return "Export cancelled.";
  try {
    await invoke("write_file_bytes", { path, contents: Array.from(new TextEncoder().encode(text)) });
    return `Saved to ${path}`;
  } catch (error) {
    download(fileName, text);
    return `Could not write ${path} (${errorText(error)}); downloaded instead.`;
  }
}
