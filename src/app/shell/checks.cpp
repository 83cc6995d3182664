/*
 * Probes addresses over HTTP with a short-lived client for each check. Both coroutines separate a
 * check that could not be made, which is an error, from an address that did not answer suitably,
 * which is false.
 */
#include "app/shell/checks.hpp"

#include "core/http/client.hpp"
#include "core/url/url.hpp"

#include <fmt/format.h>

namespace halvrin::app::shell {

namespace {

Result<http::Client, http::Error> check_client() {
    http::ClientOptions options;
    options.timeout = kCheckTimeout;
    return http::Client::create(options);
}

http::Request bodiless(std::string method, std::string url) {
    http::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    // The body is never read: keep what arrives small.
    r.max_body_bytes = 64 * 1024;
    return r;
}

}  // namespace

rt::Task<Result<bool>> check_server(std::string url) {
    auto client = check_client();
    if (!client) co_return fail(client.error().text);
    auto r = co_await client->send(bodiless("GET", fmt::format("{}/api/auth/session", url)));
    if (!r) co_return false;
    // A 401 still shows that the session endpoint is there; it merely wants a login.
    co_return http::is_success(r->status) || r->status == 401;
}

rt::Task<Result<bool>> check_url(std::string url) {
    auto parsed = url::Url::parse(url);
    if (!parsed) co_return fail(parsed.error());
    if (parsed->scheme() != "http" && parsed->scheme() != "https") co_return fail("Nur http(s)-URLs werden geprueft");
    auto client = check_client();
    if (!client) co_return fail(client.error().text);
    auto head = co_await client->send(bodiless("HEAD", parsed->href()));
    // Any HTTP answer settles the matter without a GET: 404 or 405 gives true, 503 gives false.
    if (head) co_return head->status < 500;
    // A GET would meet the same time-out or connection failure, so only other errors, such as a
    // server mishandling HEAD, get a second try.
    if (head.error().is_timeout() || head.error().is_connect()) co_return false;
    auto get = co_await client->send(bodiless("GET", parsed->href()));
    if (!get) co_return false;
    co_return get->status < 500;
}

}  // namespace halvrin::app::shell
