/*
 * Performs single GET requests with libcurl. A count shared by all objects and guarded by one
 * mutex tracks which objects have initialised the library, so global cleanup runs only when the
 * last counted object is destroyed.
 */
#include "postgresql/patroni/curl.h"

#include <curl/curl.h>

#include <memory>

#include "logging/kv_log.h"

int64_t Curl::inited_ = 0;
std::mutex Curl::init_mtx_;

Curl::~Curl() {
    // An object that never made a request was never counted, so it must not decrement the shared
    // count.
    if (!initialised_) return;
    std::lock_guard<std::mutex> lock(init_mtx_);
    if (inited_ == 1) curl_global_cleanup();
    --inited_;
}

void Curl::checkAndInit() {
    if (initialised_) return;
    std::lock_guard<std::mutex> lock(init_mtx_);
    // Only the first counted object initialises the library; later ones just raise the count.
    if (inited_ == 0) curl_global_init(CURL_GLOBAL_ALL);
    ++inited_;
    initialised_ = true;
}

size_t Curl::localCurlCallback(void* data, size_t size, size_t count, void* body) {
    auto* text = static_cast<std::string*>(body);
    size_t const n = size * count;
    // Returning fewer bytes than offered makes libcurl abort with a write error. An oversized body
    // therefore surfaces as a transfer failure, carrying whatever was appended before it.
    if (text->size() + n > kMaxBody) return 0;
    text->append(static_cast<char const*>(data), n);
    return n;
}

std::pair<int64_t, std::string> Curl::localCurlGetRequest(std::string const& url) {
    checkAndInit();
    std::string body;
    // The handle is released with curl_easy_cleanup on every return path.
    std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) {
        KvLogWrapper(KvLogLvl::Error) << "Failed GET request: " << "cannot create a request handle" << std::endl;
        return {0, body};
    }
    CURL* const h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    // URLs of any scheme other than HTTP or HTTPS are refused.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
    // Threads other than the main one make requests: no SIGALRM for name
    // resolution time-outs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Curl::localCurlCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    CURLcode const rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        KvLogWrapper(KvLogLvl::Error) << "Failed GET request: " << curl_easy_strerror(rc) << std::endl;
        return {0, body};
    }
    long code = 0;
    // A non-200 status is no error here. It is returned for the caller to judge.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    return {static_cast<int64_t>(code), body};
}
