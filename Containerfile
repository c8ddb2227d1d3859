# The lumaquist-mcp container image: the server alone on Debian 12, running as an unprivileged
# user. Docker and Podman read this file alike (Podman finds it by its name, Docker with -f):
#
#   docker build -f Containerfile -t lumaquist-mcp:1.0.0 .
#   docker run -i --rm -e LUMAQUIST_API_KEY lumaquist-mcp:1.0.0             # stdio
#   docker run --rm -p 8080:8080 -e LUMAQUIST_API_KEY \
#     -e LUMAQUIST_HTTP_LISTEN=0.0.0.0:8080 -e LUMAQUIST_HTTP_TOKENS_FILE=/etc/lumaquist/tokens \
#     -v /etc/lumaquist/tokens:/etc/lumaquist/tokens:ro lumaquist-mcp:1.0.0  # remote mode
#
# VERSION is the project's version (CMakeLists.txt); the build stops when they differ, so the
# tags and labels always name the binary inside. The README's "Container image" says more.

# The build: the packages of `scripts/setup.sh programs`, and the server alone built with the
# `programs` preset.
FROM debian:12 AS build
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      g++ cmake ninja-build pkg-config libcurl4-openssl-dev libmicrohttpd-dev libcpp-httplib-dev \
      libssl-dev zlib1g-dev libjs-chart.js \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
# Only what configuring and building the server read, so that a change elsewhere (tests, docs)
# reuses the cached build.
COPY CMakeLists.txt CMakePresets.json ./
COPY src src
COPY sandbox sandbox
COPY packaging packaging
ARG VERSION=1.0.0
RUN project=$(sed -n 's/^project(lumaquist-mcp VERSION \([^ )]*\).*/\1/p' CMakeLists.txt) \
 && if [ "$VERSION" != "$project" ]; then \
      echo "VERSION=$VERSION is not the project's version ($project, CMakeLists.txt)" >&2; exit 1; \
    fi
RUN cmake --preset programs >/dev/null \
 && cmake --build --preset programs --target lumaquist-mcp \
 && install -D -s -m 0755 build/programs/src/lumaquist-mcp /out/usr/bin/lumaquist-mcp \
 && install -D -m 0644 packaging/copyright /out/usr/share/doc/lumaquist-mcp/copyright

# The image: Debian 12 slim with the server's shared libraries and the trusted roots (the
# default service URL is https). The C++ runtime is linked into the binary.
FROM debian:12-slim
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      libcurl4 libmicrohttpd12 libssl3 zlib1g ca-certificates \
 && rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin /var/log/apt /var/log/dpkg.log \
 && echo 'lumaquist:x:65532:' >> /etc/group \
 && echo 'lumaquist:x:65532:65532:lumaquist-mcp:/nonexistent:/usr/sbin/nologin' >> /etc/passwd
COPY --from=build /out/ /
ARG VERSION=1.0.0
LABEL io.modelcontextprotocol.server.name="com.lumaquist/lumaquist-mcp" \
      org.opencontainers.image.title="lumaquist-mcp" \
      org.opencontainers.image.description="MCP server for the lumaquist social-media analytics service" \
      org.opencontainers.image.version="$VERSION" \
      org.opencontainers.image.url="https://lumaquist.com/" \
      org.opencontainers.image.licenses="MIT"
# Numeric, so that a cluster's runAsNonRoot can tell it is not root without reading /etc/passwd.
USER 65532:65532
# Remote mode's port, when LUMAQUIST_HTTP_LISTEN=0.0.0.0:8080 asks for it; stdio otherwise.
EXPOSE 8080
# The server is process 1: remote mode takes SIGTERM and SIGINT through a signalfd, which works
# there too, and drains; stdio mode ends when standard input closes. No shell runs, none is
# needed, and the probe is HTTP (GET /healthz on the remote port): the image has no HEALTHCHECK,
# which would need a program inside to make the request.
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/bin/lumaquist-mcp"]
