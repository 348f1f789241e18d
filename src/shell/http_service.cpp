/*
 * Turns a `fetch` call into an HttpRequestResource owned by the calling page and resolves its
 * resource id. handle reads url, then the optional method, headers and body. It checks the URL
 * against the scope built from the call's grants, then lets support::check_http_request judge the
 * whole request; the first failure rejects. scope_for caches each successfully decoded scope under
 * a mutex, keyed by the grants' scope numbers.
 */
#include "shell/http_service.hpp"

#include <map>
#include <mutex>
#include <vector>

#include "manifest/app_manifest.hpp"
#include "manifest/scopes.hpp"
#include "shell/app.hpp"
#include "shell/service_args.hpp"

namespace tavro::shell {

namespace {

// The headers as [[name, value], ...].
bool read_headers(const Json& value, std::vector<support::HttpHeader>& out) {
  // The value [["Accept", "text/html"]] passes, while ["Accept", "text/html"] fails because its
  // items are strings, not pairs. Pairs read before a fault stay in out, but the caller rejects
  // the call then.
  if (!value.is_array()) return false;
  for (const auto& pair : value) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return false;
    }
    out.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
  }
  return true;
}

// A text, or an array of byte values.
bool read_body(const Json& value, std::string& out) {
  if (value.is_string()) {
    out = value.get<std::string>();
    return true;
  }
  // Anything other than a string goes to read_byte_array, so a byte array becomes the same raw
  // bytes in the string.
  return read_byte_array(value, out);
}

class HttpService final : public Service {
 public:
  std::string_view name() const override { return "http"; }

  bool handle(App& app, std::string_view command, InvokeRequest& request) override {
    if (command != "fetch") return false;
    ServiceArgs args(request, command);
    support::HttpRequest built;
    auto url = args.string("url");
    if (!url) return reject(request, url.error());
    built.url = std::move(url).value();
    auto method = args.optional_string("method");
    if (!method) return reject(request, method.error());
    if (*method) built.method = **method;
    auto headers = args.optional("headers");
    if (!headers) return reject(request, headers.error());
    if (*headers && !read_headers(**headers, built.headers)) {
      return reject(request, args.wrong_type("headers", **headers,
                                             "a sequence of [name, value] string pairs"));
    }
    auto body = args.optional("body");
    if (!body) return reject(request, body.error());
    if (*body) {
      std::string bytes;
      if (!read_body(**body, bytes)) {
        return reject(request,
                      args.wrong_type("body", **body, "a string or a sequence of byte values"));
      }
      built.body = std::move(bytes);
    }

    // The scope is checked before the request itself is validated. A URL outside the scope is
    // therefore refused with the scope's message even when the request is also malformed.
    auto scope = scope_for(app, request.grants);
    if (!scope) return reject(request, scope.error());
    if (auto allowed = (*scope)->check(built.url); !allowed)
      return reject(request, allowed.error());
    if (auto valid = support::check_http_request(built); !valid) {
      return reject(request, "invalid request: " + valid.error());
    }
    std::uint64_t rid =
        app.resources().add(request.page, std::make_shared<HttpRequestResource>(std::move(built)));
    request.responder.resolve(rid);
    return true;
  }

 private:
  static bool reject(InvokeRequest& request, const std::string& why) {
    request.responder.reject(why);
    return true;
  }
  static bool reject(InvokeRequest& request, const support::Error& why) {
    return reject(request, why.message);
  }

  // The scope of the call: the numbered scopes of the grants that allowed it
  // and the service's own scope, decoded once per combination.
  Result<std::shared_ptr<const manifest::UrlScope>> scope_for(const App& app,
                                                              const std::vector<Grant>& grants) {
    // The key is the scope numbers in grant order, so [1, 2] and [2, 1] are decoded and cached
    // separately. Grants without a number add nothing, and no numbered grants give the empty key.
    std::vector<std::uint64_t> numbers;
    for (const Grant& g : grants) {
      if (g.scope_number) numbers.push_back(*g.scope_number);
    }
    // The lock is held through the decode, so two calls with the same key never both decode it.
    std::lock_guard lock(mutex_);
    if (auto hit = decoded_.find(numbers); hit != decoded_.end()) return hit->second;
    std::vector<const manifest::ScopeValue*> values;
    if (const manifest::AppManifest* m = app.manifest()) {
      // Numbers the manifest does not list are skipped without error. The service's own scope, if
      // it has one, is appended last.
      for (std::uint64_t n : numbers) {
        auto it = m->grants.numbered_scopes.find(n);
        if (it != m->grants.numbered_scopes.end()) values.push_back(&it->second);
      }
      auto own = m->grants.service_scopes.find(name());
      if (own != m->grants.service_scopes.end()) values.push_back(&own->second);
    }
    auto scope = manifest::UrlScope::from(values);
    // A failed decode is returned without being cached, so the next call with the same numbers
    // decodes again.
    if (!scope) return support::make_error("the HTTP scope cannot be read: " + scope.error());
    auto shared = std::make_shared<const manifest::UrlScope>(std::move(scope).value());
    decoded_.emplace(std::move(numbers), shared);
    return shared;
  }

  std::mutex mutex_;
  std::map<std::vector<std::uint64_t>, std::shared_ptr<const manifest::UrlScope>> decoded_;
};

}  // namespace

std::unique_ptr<Service> make_http_service() { return std::make_unique<HttpService>(); }

}  // namespace tavro::shell
