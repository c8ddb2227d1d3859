// Waiting in a test for what another process will come to, bounded so that a test cannot hang.
import { setTimeout as sleep } from "node:timers/promises";

/// Polls `probe` every 200 ms until it returns something truthy (at most 30 s): that, else
/// undefined. A probe that throws has not held yet.
export async function eventually(probe) {
  for (let tries = 0; tries < 150; ++tries) {
    const got = await probe().catch(() => undefined);
    if (got) return got;
    await sleep(200);
  }
  return undefined;
}
