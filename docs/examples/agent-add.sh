#!/bin/sh
# Registers the server with a command-line agent whose "mcp add" takes environment variables
# with --env and the server's command after "--". AGENT stands for the agent's own command.
# Behind a proxy, add --env HTTPS_PROXY=http://proxy.example:3128 (your proxy) and, if some
# hosts are reached directly, --env NO_PROXY=localhost,.internal.example.
AGENT mcp add lumaquist \
  --env LUMAQUIST_API_KEY=your-api-key \
  --env LUMAQUIST_API_URL=https://api.lumaquist.com \
  --env LUMAQUIST_PARALLEL_CALLS=4 \
  --env LUMAQUIST_TOOL_ANNOTATIONS=1 \
  -- /usr/bin/lumaquist-mcp
