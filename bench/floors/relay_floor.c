// The floor of a tool server that relays the service: each tools/call line becomes one GET of
// LUMAQUIST_API_URL/v1/account/balance with the key, on one reused libcurl handle, and the body
// goes back as it came, unparsed, in one writev. Other lines with an id get a fixed answer;
// lines without one (notifications) get none.
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

struct Body {
  char *data;
  size_t size, capacity;
};

static size_t onBody(char *data, size_t size, size_t count, void *user) {
  struct Body *body = user;
  const size_t n = size * count;
  if (body->size + n > body->capacity) {
    size_t capacity = body->capacity ? body->capacity : 1 << 16;
    while (capacity < body->size + n)
      capacity *= 2;
    char *grown = realloc(body->data, capacity);
    if (!grown) return 0;
    body->data = grown;
    body->capacity = capacity;
  }
  memcpy(body->data + body->size, data, n);
  body->size += n;
  return n;
}

int main(void) {
  const char *base = getenv("LUMAQUIST_API_URL"), *key = getenv("LUMAQUIST_API_KEY");
  if (!base || !key || curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  char url[4096], header[4096];
  snprintf(url, sizeof url, "%s/v1/account/balance", base);
  snprintf(header, sizeof header, "X-API-Key: %s", key);
  CURL *curl = curl_easy_init();
  struct curl_slist *headers = curl_slist_append(NULL, header);
  struct Body body = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  static const char prefix[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"type\":"
                               "\"text\",\"text\":";
  static const char suffix[] = "}]}}\n";
  static const char answer[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";
  char *line = NULL;
  size_t capacity = 0;
  while (getline(&line, &capacity, stdin) > 0) {
    if (strstr(line, "tools/call")) {
      body.size = 0;
      curl_easy_perform(curl);
      struct iovec pieces[] = {{(void *)prefix, sizeof prefix - 1},
                               {body.data, body.size},
                               {(void *)suffix, sizeof suffix - 1}};
      if (writev(1, pieces, 3) < 0) break;
    } else if (strstr(line, "\"id\"")) {
      if (write(1, answer, sizeof answer - 1) < 0) break;
    }
  }
  free(line);
  free(body.data);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  return 0;
}
