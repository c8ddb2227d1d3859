// One call of each of the thirteen tools, with arguments the sandbox answers, and the check that
// a client lists them all and gets a JSON answer from each: shared by the suites that connect
// the official clients in their several ways.
import assert from "node:assert/strict";

export const everyTool = [
  ["search_posts", { platform: "x", keyword: "banjir", limit: 5 }],
  ["get_post", { id: 100042 }],
  ["search_comments", { post_owner: "KompasTV", limit: 3 }],
  ["list_profiles", { platform: "instagram" }],
  ["get_profile", { platform: "x", name: "Metro_TV" }],
  ["get_profile_stats", { platform: "youtube", name: "GadgetIn", days: 30 }],
  ["get_trending", { days: 7, limit: 3 }],
  ["analyze_sentiment", { query: "timnas", days: 30 }],
  ["get_volume", { days: 5, platform: "tiktok" }],
  ["get_topics", { days: 14, limit: 5 }],
  ["compare_profiles", { profiles: "x:KompasTV,x:Metro_TV", days: 30 }],
  ["semantic_search", { query: "kopi gayo", limit: 3 }],
  ["get_balance", {}],
];

/// Lists the tools (all thirteen, in the catalogue's order) and calls every one side by side:
/// each answer is a result, not an error, whose text is JSON.
export async function listAndCallAll(client) {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), everyTool.map(([name]) => name));
  const results = await Promise.all(everyTool.map(([name, args]) => client.callTool({ name, arguments: args })));
  results.forEach((result, i) => {
    assert.ok(!result.isError, `${everyTool[i][0]}: ${result.content[0].text}`);
    assert.match(result.content[0].text, /^[[{]/);
  });
}
