/*
 * Holds the connection to a Tatlin storage and the bearer token that the other requests carry.
 * connect stores the settings and applies the insecure flag to the curl client. It refuses a
 * non-https host before anything is sent, then logs in. makeRequestWithRelogin is the path the
 * volume and snapshot calls take: it logs in when no token is held and, on a 401, logs in again
 * and resends once. The default pause polls the shutdown state so that waiting loops end soon
 * after a shutdown begins.
 */
#include "snapshots/tatlin/tatlin_api.h"

#include <boost/algorithm/string/predicate.hpp>
#include <chrono>
#include <thread>

#include "snapshots/tatlin/rest_text.h"
#include "snapshots/tatlin/tatlin_answer.h"
#include "util/run_state.h"

namespace kelvara::modules_common {

TatlinAPI::TatlinAPI()
    : TatlinAPI([](unsigned seconds) {
          // In short slices: a shutdown ends the wait.
          auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
          // The deadline is fixed once on steady_clock, so for 5 seconds this sleeps at most 50
          // slices of 100 ms, and fewer once a shutdown starts.
          while (std::chrono::steady_clock::now() < end && !kelvara::run_state::shutdown_stops_this_thread())
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }) {}

TatlinAPI::TatlinAPI(Pause pause) : pause_(std::move(pause)) {}

bool TatlinAPI::connect(ConnectInfo const& connect_info) {
    info = connect_info;
    // The old token is dropped first, so after a failed login none is held and the next
    // makeRequestWithRelogin logs in before sending.
    token.clear();
    curl.setInsecure(info.insecure);
    if (info.insecure) {
        KvLogWrapper(KvLogLvl::Warning)
            << __PRETTY_FUNCTION__ << ": the certificate of the storage " << info.host
            << " is not verified and plain HTTP is allowed (\"insecure\": true in /opt/kelvara/etc/tatlin.conf)"
            << std::endl;
    } else if (!boost::algorithm::istarts_with(info.host, "https://")) {
        // The login would go out in clear text.
        KvLogWrapper(KvLogLvl::Error)
            << __PRETTY_FUNCTION__ << ": the storage " << info.host
            << " is not an https:// URL; plain HTTP needs \"insecure\": true in /opt/kelvara/etc/tatlin.conf"
            << std::endl;
        return false;
    }
    return makeLogin();
}

bool TatlinAPI::makeLogin() {
    char const* const sig = __PRETTY_FUNCTION__;
    if (info.host.empty() || info.login.empty()) {
        KvLogWrapper(KvLogLvl::Error) << sig << "No login data for Tatlin" << std::endl;
        return false;
    }
    std::string const body = boost::json::serialize(
        boost::json::object{{"username", info.login}, {"password", info.password}});
    std::vector<std::string> const headers{"Content-Type: application/json"};
    Curl::Result const answer = curl.makeRequest(url("/api/v1/login"), Curl::POST, &headers, &body,
                                                 &info.ca_file, nullptr, nullptr);
    // Any other code, including 0 when no answer came, is a failed login.
    if (answer.http_code != 200) {
        KvLogWrapper(KvLogLvl::Error) << sig << "Login error. Curl code: " << answer.code
                                      << " HTTP Code: " << answer.http_code
                                      << " REST API responce: " << answer.body << std::endl;
        return false;
    }
    return read_answer(sig, answer.body, "HTTP response body: ", "Volumes HTTP response body: ",
                       [&](boost::json::value const& value) {
                           // Only a string member named token is accepted; otherwise the lambda
                           // throws before assigning, and token keeps its previous value.
                           boost::json::value const* got = answer_object(value).if_contains("token");
                           if (got == nullptr || !got->is_string())
                               throw std::runtime_error("member \"token\" is missing or not a string");
                           token = std::string(got->get_string());
                       });
}

std::vector<std::string> TatlinAPI::makeHeaders() const {
    return {"Content-Type:application/json", "Authorization: Bearer " + token};
}

std::pair<long, std::string> TatlinAPI::makeRequestWithRelogin(std::string const& request_url,
                                                               Curl::RequestType type,
                                                               std::string const& body) {
    // A failed login returns the same (0, "") as a missing answer, so callers cannot tell them
    // apart by code.
    if (token.empty() && !makeLogin()) return {0, ""};
    auto send = [&]() {
        // Headers are rebuilt on each send, so the resend after a relogin carries the new token.
        std::vector<std::string> const headers = makeHeaders();
        // An empty body passes no body pointer, which is how GET and DELETE go out.
        return curl.makeRequest(request_url, type, &headers, body.empty() ? nullptr : &body,
                                &info.ca_file, nullptr, nullptr);
    };
    Curl::Result answer = send();
    // Only one retry: a second 401 goes back to the caller as is.
    if (answer.http_code == 401) {
        if (!makeLogin()) return {0, ""};
        answer = send();
    }
    return {answer.http_code, answer.body};
}

}  // namespace kelvara::modules_common
