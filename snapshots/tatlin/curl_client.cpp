/*
 * Sends one HTTP request per makeRequest call through a new libcurl easy handle and collects the
 * answer body into the returned Result. Each object joins a process-wide count guarded by a mutex.
 * checkAndInit runs curl_global_init when the count is zero, and the destructor runs
 * curl_global_cleanup when the count falls from one, so the global setup happens once however many
 * clients exist. makeRequest calls checkAndInit first, then sets the method, URL, headers, TLS
 * options and a progress callback that stops on shutdown, and finally performs the transfer and
 * reads the HTTP status. Failures are logged and returned as libcurl codes, never thrown.
 */
#include "snapshots/tatlin/curl_client.h"

#include <curl/curl.h>

#include <memory>

#include "logging/kv_log.h"
#include "util/run_state.h"

namespace kelvara::modules_common {

// Number of Curl objects that have initialised, guarded by init_mtx; the global libcurl state
// exists while it is above zero.
int Curl::inited = 0;
std::mutex Curl::init_mtx;

namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// A null pointer and an empty string both count as not given.
bool given(std::string const* s) { return s != nullptr && !s->empty(); }

// Called by libcurl about once a second during a transfer: a transfer of a
// thread that a shutdown stops ends at once (CURLE_ABORTED_BY_CALLBACK).
int end_on_shutdown(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK.
    return kelvara::run_state::shutdown_stops_this_thread() ? 1 : 0;
}

}  // namespace

// An object that never initialised did not add to the count, so it must not take from it; the
// object that takes the count from 1 to 0 performs the global clean-up.
Curl::~Curl() {
    if (!initialised_) return;
    std::lock_guard<std::mutex> lock(init_mtx);
    if (inited == 1) curl_global_cleanup();
    --inited;
}

int Curl::checkAndInit() {
    if (initialised_) return 0;
    std::lock_guard<std::mutex> lock(init_mtx);
    // Only the first object runs curl_global_init; if it fails, neither the count nor initialised_
    // changes, so a later call tries again.
    if (inited == 0) {
        CURLcode const code = curl_global_init(CURL_GLOBAL_ALL);
        if (code != CURLE_OK) {
            KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << "Failed to init curl global. Error:"
                                          << curl_easy_strerror(code) << std::endl;
            return code;
        }
    }
    ++inited;
    initialised_ = true;
    return 0;
}

std::size_t Curl::localCurlCallback(char* data, std::size_t size, std::size_t nmemb,
                                    void* userdata) {
    // Returning the full byte count tells libcurl that all the data was taken; any other value
    // would end the transfer with a write error.
    static_cast<std::string*>(userdata)->append(data, size * nmemb);
    return size * nmemb;
}

Curl::Result Curl::makeRequest(std::string const& url, RequestType type,
                               std::vector<std::string> const* headers, std::string const* body,
                               std::string const* ca_file, std::string const* cert,
                               std::string const* key) {
    char const* const sig = __PRETTY_FUNCTION__;
    Result result;
    // Exceptions such as std::bad_alloc from string growth or logging are caught below, so the
    // function never throws.
    try {
        result.code = checkAndInit();
        if (result.code != 0) return result;
        // The unique_ptr frees the easy handle on every return path.
        std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
        if (!handle) {
            KvLogWrapper(KvLogLvl::Error) << sig << "Failed to init curl request" << std::endl;
            result.code = CURLE_FAILED_INIT;
            return result;
        }
        CURL* const h = handle.get();
        // Sets one option; a failure is logged with the option's message.
        auto set = [&](CURLoption option, auto value, char const* message) {
            // The generic value parameter passes longs, strings, pointers and callbacks unchanged
            // to curl_easy_setopt's variable arguments; a failing code is stored in result.code,
            // so each early return reports it.
            CURLcode const code = curl_easy_setopt(h, option, value);
            if (code == CURLE_OK) return true;
            KvLogWrapper(KvLogLvl::Error) << sig << message << curl_easy_strerror(code) << std::endl;
            result.code = code;
            return false;
        };
        // The size is set before the data, so libcurl does not measure the body with strlen and a
        // body with zero bytes inside is sent whole; a null body sets neither option.
        auto set_body = [&](char const* message) {
            if (body == nullptr) return true;
            return set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()), message) &&
                   set(CURLOPT_POSTFIELDS, body->c_str(), message);
        };

        switch (type) {
            case POST:
                if (!set(CURLOPT_POST, 1L, "Failed to set HTTP POST error:") ||
                    !set_body("Failed to set HTTP POST FIELDS error:"))
                    return result;
                break;
            case DELETE:
                if (!set(CURLOPT_CUSTOMREQUEST, "DELETE", "Failed to set HTTP DELETE error:"))
                    return result;
                break;
            case PATCH:
                if (!set(CURLOPT_CUSTOMREQUEST, "PATCH", "Failed to set HTTP PATCH error:") ||
                    !set_body("Failed to set HTTP PATCH FIELDS error:"))
                    return result;
                break;
            // An unknown type, for example a value of 7 cast to RequestType, is logged but still
            // sent as GET.
            default:
                if (type != GET)
                    KvLogWrapper(KvLogLvl::Error) << sig << "Unsupported request method" << std::endl;
                if (!set(CURLOPT_HTTPGET, 1L, "Failed to set HTTP GET error:")) return result;
                break;
        }
        if (!set(CURLOPT_URL, url.c_str(), "Failed to set URL error:")) return result;

        // list owns the header list built so far, so it is freed on every return.
        std::unique_ptr<curl_slist, ListDeleter> list;
        if (headers != nullptr) {
            for (std::string const& header : *headers) {
                // curl_slist_append returns the head of the longer list, or null while the old
                // list stays intact and is still freed by list.
                curl_slist* const longer = curl_slist_append(list.get(), header.c_str());
                if (longer == nullptr) {
                    KvLogWrapper(KvLogLvl::Error) << sig << "Failed to add header to the list" << std::endl;
                    result.code = CURLE_OUT_OF_MEMORY;
                    return result;
                }
                // For a non-empty list the returned head is the same pointer as the old one, so
                // reset alone would free the list it is about to hold; releasing first avoids
                // that.
                list.release();
                list.reset(longer);
            }
        }
        // The header list must outlive curl_easy_perform; list lives until the end of the try
        // block.
        if (list && !set(CURLOPT_HTTPHEADER, list.get(), "Failed to set HEADER error:")) return result;

        // A certificate without a key, or a key without a certificate, is left out without a
        // message.
        if (given(cert) && given(key)) {
            if (!set(CURLOPT_SSLCERT, cert->c_str(), "Failed to set SSLCERT error:") ||
                !set(CURLOPT_SSLKEY, key->c_str(), "Failed to set SSLKEY error:"))
                return result;
        }
        // libcurl verifies the peer against the system's CA store unless
        // told otherwise.
        if (insecure_) {
            // Both checks are turned off together, and a given ca_file is then ignored.
            if (!set(CURLOPT_SSL_VERIFYPEER, 0L, "Failed to set SSL VERIFYPEER error:") ||
                !set(CURLOPT_SSL_VERIFYHOST, 0L, "Failed to set SSL VERIFYHOST error:"))
                return result;
        } else if (given(ca_file)) {
            if (!set(CURLOPT_CAINFO, ca_file->c_str(), "Failed to set CAINFO error:")) return result;
        }
        // libcurl calls the transfer-info callback only when NOPROGRESS is 0, so both settings are
        // needed for a shutdown to cut off a running transfer.
        if (!set(CURLOPT_NOPROGRESS, 0L, "Failed to set NOPROGRESS error:") ||
            !set(CURLOPT_XFERINFOFUNCTION, &end_on_shutdown, "Failed to set XFERINFOFUNCTION error:"))
            return result;
        // This check comes after the callback is installed and before anything is sent, so a
        // shutdown already under way never starts a transfer.
        if (kelvara::run_state::shutdown_stops_this_thread()) {
            KvLogWrapper(KvLogLvl::Error) << sig << "The request is not sent: the run is shutting down" << std::endl;
            result.code = CURLE_ABORTED_BY_CALLBACK;
            return result;
        }
        // CURLOPT_TIMEOUT bounds the whole transfer, connecting included, to 10 seconds; the
        // answer bytes go to result.body through localCurlCallback.
        if (!set(CURLOPT_TIMEOUT, 10L, "Failed to set CONNECTION TIMEOUT  error:") ||
            !set(CURLOPT_WRITEFUNCTION, &Curl::localCurlCallback, "Failed to set WRITEFUNCTION error:") ||
            !set(CURLOPT_WRITEDATA, static_cast<void*>(&result.body), "Failed to set WRITEDATA error: "))
            return result;

        CURLcode const performed = curl_easy_perform(h);
        // After a failed transfer http_code stays 0, and result.body may still hold part of an
        // answer.
        if (performed != CURLE_OK) {
            KvLogWrapper(KvLogLvl::Error) << sig << "Failed CURL request: " << curl_easy_strerror(performed)
                                          << std::endl;
            result.code = performed;
            return result;
        }
        // A failure here is only logged: result.code stays 0 and http_code stays 0, although the
        // body was received.
        CURLcode const info = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.http_code);
        if (info != CURLE_OK)
            KvLogWrapper(KvLogLvl::Error) << sig << "Failed to get HTTP result error:"
                                          << curl_easy_strerror(info) << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << sig << ": " << e.what() << std::endl;
        // Any exception is reported as CURLE_OUT_OF_MEMORY, whatever its kind.
        result.code = CURLE_OUT_OF_MEMORY;
    }
    return result;
}

}  // namespace kelvara::modules_common
