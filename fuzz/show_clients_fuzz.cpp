// Fuzzes what the show clients read from outside: an HTTP answer of an
// automation or vMix target, a target address, a rules file, and two states
// compared for events. The first byte picks the reader.
#include <cstdint>
#include <string>

#include "show/automations.h"
#include "show/http_client.h"
#include "show/obs_link.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      (void)http_answer_complete(text);
      HttpAnswer a = parse_http_answer(text);
      if (a.status != 0 && (a.status < 100 || a.status > 999)) __builtin_trap();
      if (a.body.size() > kMaxAnswerBody) __builtin_trap();
      break;
    }
    case 1: {
      HttpUrl u;
      if (parse_http_url(text, u) && (u.host.empty() || u.port < 1 || u.port > 65535)) __builtin_trap();
      std::string host, path;
      int port = 0;
      if (parse_ws_url(text, host, port, path) && (host.empty() || port < 1 || port > 65535)) __builtin_trap();
      break;
    }
    case 2: {
      auto j = parse_json_object(text);
      if (!j || !j->contains("rules")) break;
      try {
        json kept = clean_rules((*j)["rules"]);
        if (kept.size() > 64) __builtin_trap();
        (void)clean_rules(kept);
      } catch (const std::invalid_argument&) {
      }
      break;
    }
    case 3: {
      const size_t cut = text.find('\n');
      if (cut == std::string::npos) break;
      auto a = parse_json_object(text.substr(0, cut));
      auto b = parse_json_object(text.substr(cut + 1));
      if (a && b) (void)detect_events(&*a, *b);
      break;
    }
    case 4:
      (void)fill_placeholders(text, {{"clock", "04:59"}, {"nameA", "A{{nameA}}"}}, (size & 1) != 0);
      break;
  }
  return 0;
}
