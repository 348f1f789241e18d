// The content view: runs one of the shell's content queries and shows the answer.

import { invoke, errorText } from "./bridge.js";

export const QUERIES = [
  ["fetch_all_mekron", "Mekron"],
  ["fetch_all_armors", "Armors"],
  ["fetch_all_tools", "Tools"],
  ["fetch_all_bases", "Bases"],
  ["fetch_all_natures", "Natures"],
  ["fetch_all_abilities", "Abilities"],
  ["fetch_all_assistants", "Assistants"],
  ["fetch_planets", "Planets"],
  ["fetch_active_season", "Active season"],
  ["fetch_booster_catalogs", "Booster catalogs"],
  ["fetch_sanity_cards", "Cards"],
];

// Parses a query answer (JSON text) into a list, whatever the result's shape.
export function resultList(text) {
  const value = JSON.parse(text);
  const result = value && typeof value === "object" && "result" in value ? value.result : value;
  if (Array.isArray(result)) return result;
  return result == null ? [] : [result];
}

export async function runQuery(command) {
  try {
    const text = await invoke(command);
    let items = [];
    try {
      items = resultList(text);
    } catch {
      // Not JSON: show the text as it came.
    }
    return { ok: true, text, items };
  } catch (error) {
    return { ok: false, text: errorText(error), items: [] };
  }
}
