#!/bin/sh
# Registers the server with a command-line agent whose "mcp add" takes environment variables
# with --env and the server's command after "--". AGENT stands for the agent's own command.
AGENT mcp add lumaquist \
  --env LUMAQUIST_API_KEY=your-api-key \
  --env LUMAQUIST_API_URL=https://api.lumaquist.com \
  --env LUMAQUIST_PARALLEL_CALLS=4 \
  --env HTTPS_PROXY=http://proxy.example:3128 \
  --env NO_PROXY=localhost,.internal.example \
  -- /usr/bin/lumaquist-mcp
