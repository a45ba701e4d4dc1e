// The storage's volumes, snapshots and clones.
#include <boost/algorithm/string/predicate.hpp>

#include "snapshots/tatlin/rest_text.h"
#include "snapshots/tatlin/tatlin_answer.h"
#include "snapshots/tatlin/tatlin_api.h"

namespace kelvara::modules_common {

namespace {

// Both 200 and 204 count as a successful DELETE.
bool deleted(long http_code) { return http_code == 200 || http_code == 204; }

// Throws when the member is absent or not an array, which makes listVolumes skip that whole
// volume; non-string elements are dropped silently, so ["h1", 3, "h2"] gives {"h1", "h2"}.
std::vector<std::string> string_elements(boost::json::object const& object, char const* name) {
    boost::json::value const* value = object.if_contains(name);
    if (value == nullptr || !value->is_array())
        throw std::runtime_error(std::string("member \"") + name + "\" is missing or not an array");
    std::vector<std::string> out;
    for (boost::json::value const& element : value->get_array())
        if (element.is_string()) out.emplace_back(element.get_string());
    return out;
}

// The addressing member is read only when present, so a volume without it keeps an empty
// addressing instead of going through member_text; hosts and ports must be arrays.
TatlinAPI::DeviceInfo volume_record(boost::json::object const& object) {
    TatlinAPI::DeviceInfo volume;
    volume.wwid = member_text(object, "wwid");
    // A leading naa. is cut, so naa.6000abc becomes 6000abc and compares equal to the bare WWID
    // that makeResourceCopy is given.
    if (boost::algorithm::starts_with(volume.wwid, "naa.")) volume.wwid.erase(0, 4);
    volume.id = member_text(object, "id");
    if (object.contains("addressing")) volume.addressing = member_text(object, "addressing");
    volume.readCache = member_text(object, "readCache");
    volume.writeCache = member_text(object, "writeCache");
    volume.state = member_text(object, "state");
    volume.hosts = string_elements(object, "hosts");
    volume.ports = string_elements(object, "ports");
    return volume;
}

// "{\"hosts\":[ \"h1\",\"h2\"]}"
std::string names_body(char const* member, std::vector<std::string> const& names) {
    // Names are JSON-escaped; an empty list would give {"hosts":[ ]}, but connectVolume never
    // sends one.
    std::string body = std::string("{\"") + member + "\":[ ";
    for (std::size_t i = 0; i < names.size(); ++i)
        body += (i == 0 ? "\"" : ",\"") + json_escaped(names[i]) + "\"";
    return body + "]}";
}

}  // namespace

std::vector<TatlinAPI::DeviceInfo> TatlinAPI::listVolumes() {
    char const* const sig = __PRETTY_FUNCTION__;
    // A non-200 answer, including 0 from a failed login, yields an empty list, which
    // makeResourceCopy reports as the device not being found.
    auto const [code, body] = makeRequestWithRelogin(url("/api/v1/volumes"), Curl::GET, "");
    if (code != 200) {
        KvLogWrapper(KvLogLvl::Error) << sig << "List volumes error. HTTP Code: " << code
                                      << " REST API responce: " << body << std::endl;
        return {};
    }
    std::vector<DeviceInfo> volumes;
    // The result of read_answer is not checked: the list returned is whatever the lambda pushed.
    read_answer(sig, body, "Volumes HTTP response body: ", "Volumes HTTP response body: ",
                [&, &body = body](boost::json::value const& value) {
                    if (!value.is_array()) {
                        KvLogWrapper(KvLogLvl::Error) << sig << "Volumes responce is not an array" << std::endl;
                        KvLogWrapper(KvLogLvl::Error) << sig << "HTTP response body: " << body << std::endl;
                        return;
                    }
                    for (boost::json::value const& element : value.get_array()) {
                        // Each element is parsed in its own try, so one malformed record is logged
                        // at Debug and dropped while the rest are kept.
                        try {
                            volumes.push_back(volume_record(answer_object(element)));
                        } catch (std::exception const& e) {
                            KvLogWrapper(KvLogLvl::Debug) << sig << ": error: " << e.what() << std::endl;
                            KvLogWrapper(KvLogLvl::Debug)
                                << sig << "parsing volume record: " << boost::json::serialize(element)
                                << std::endl;
                        }
                    }
                });
    return volumes;
}

bool TatlinAPI::checkExistingSnapshotsReady(std::string const& volume_id) {
    char const* const sig = __PRETTY_FUNCTION__;
    // The volume id is URL-escaped into the query, so only that volume's snapshots are listed.
    auto const [code, body] = makeRequestWithRelogin(
        url("/api/v1/volume-snapshots?volume=" + url_escaped(volume_id)), Curl::GET, "");
    if (code != 200) {
        KvLogWrapper(KvLogLvl::Error) << sig << "List snapshots error. HTTP Code: " << code
                                      << " REST API responce: " << body << std::endl;
        return false;
    }
    // ready is set only after the loop has passed every element, so a non-array answer or the
    // first not-ready snapshot keeps it false, while an empty array sets it true.
    bool ready = false;
    bool const read = read_answer(
        sig, body, "Snapshots HTTP response body: ", "Snapshots HTTP response body: ",
        [&, &body = body](boost::json::value const& value) {
            if (!value.is_array()) {
                KvLogWrapper(KvLogLvl::Error) << sig << "Snapshots responce is not an array" << std::endl;
                KvLogWrapper(KvLogLvl::Error) << sig << "HTTP response body: " << body << std::endl;
                return;
            }
            for (boost::json::value const& element : value.get_array()) {
                boost::json::object const& snapshot = answer_object(element);
                std::string const state = member_text(snapshot, "state");
                if (state != "ready") {
                    KvLogWrapper(KvLogLvl::Info) << sig << "Not ready snapshot exists. Id: "
                                                 << member_text(snapshot, "id") << " State:" << state
                                                 << "." << std::endl;
                    return;
                }
            }
            ready = true;
        });
    // A failure reported by read_answer counts as not ready as well.
    return read && ready;
}

std::string TatlinAPI::makeVolumeSnapshot(std::string const& volume_id) {
    char const* const sig = __PRETTY_FUNCTION__;
    // Only the volume id varies; it is JSON-escaped so that quotes in it cannot break the body.
    std::string const request =
        "{ \"comment\" : \"Kelvara snapshot\", \"volume\" : \"" + json_escaped(volume_id) + "\"}";
    auto const [code, body] = makeRequestWithRelogin(url("/api/v1/volume-snapshots"), Curl::POST, request);
    if (code != 200) {
        KvLogWrapper(KvLogLvl::Error) << sig << "Create snapshot error. HTTP Code: " << code
                                      << " REST API responce: " << body << std::endl;
        return "";
    }
    std::string id;
    // id stays empty unless the lambda assigns it, so a body that cannot be read reaches the
    // caller as an empty id.
    read_answer(sig, body, "Create snapshot HTTP response body: ", "Volumes HTTP response body: ",
                [&](boost::json::value const& value) { id = member_text(answer_object(value), "id"); });
    return id;
}

TatlinAPI::DeviceInfo TatlinAPI::makeVolumeClone(DeviceInfo const& origin, std::string const& snapshot_id) {
    char const* const sig = __PRETTY_FUNCTION__;
    KvLogWrapper(KvLogLvl::Info) << sig << "Cloning volume: " << origin.id
                                 << " with snapshot base:" << snapshot_id << std::endl;
    std::string const snapshot = json_escaped(snapshot_id);
    // The clone's name is the escaped snapshot id plus -kelvara-clone (s42 gives
    // s42-kelvara-clone), and it takes over the origin's read and write cache settings.
    std::string const request = "{\"alertThreshold\": 1, \"baseSnapshot\": \"" + snapshot +
                                "\", \"name\": \"" + snapshot + "-kelvara-clone\", \"readCache\":\"" +
                                json_escaped(origin.readCache) + "\", \"writeCache\":\"" +
                                json_escaped(origin.writeCache) + "\" }";
    auto const [code, body] = makeRequestWithRelogin(url("/api/v1/volumes"), Curl::POST, request);
    if (code != 200) {
        KvLogWrapper(KvLogLvl::Error) << sig << "Clone volume error. HTTP Code: " << code
                                      << " REST API responce: " << body << std::endl;
        return {};
    }
    std::string clone_id;
    read_answer(sig, body, "Clone volume HTTP response body: ", "Clone volume HTTP response body: ",
                [&](boost::json::value const& value) { clone_id = member_text(answer_object(value), "id"); });
    if (clone_id.empty()) {
        KvLogWrapper(KvLogLvl::Error) << sig << "Failed to get clone volume id" << std::endl;
        return {};
    }

    // Lists all volumes every 5 seconds until the clone shows as ready; with a timeout of 120 that
    // is at most 24 listings.
    for (uint64_t waited = 0; waited < info.timeout; waited += 5) {
        for (DeviceInfo const& volume : listVolumes()) {
            if (volume.id == clone_id && volume.state == "ready") {
                KvLogWrapper(KvLogLvl::Info) << sig << "Clone for volume: " << origin.id
                                             << " ready:" << clone_id << std::endl;
                // The listed record is returned, so the clone's wwid arrives with naa. already
                // cut.
                return volume;
            }
        }
        pause(5);
    }
    KvLogWrapper(KvLogLvl::Error) << sig << "Timeout waiting for clone device " << clone_id << std::endl;
    // The clone exists on the storage although it is of no use.
    if (!deleteVolume(clone_id)) left_over_.volume = clone_id;
    return {};
}

bool TatlinAPI::connectVolume(std::string const& volume_id, std::vector<std::string> const& hosts,
                              std::vector<std::string> const& ports) {
    char const* const sig = __PRETTY_FUNCTION__;
    KvLogWrapper(KvLogLvl::Info) << sig << "Connecting volume " << volume_id << std::endl;
    // names refers to the caller's vector, which outlives the loop below.
    struct Target {
        char const* member;
        std::vector<std::string> const& names;
        char const* error;
    };
    for (Target const& target : {Target{"hosts", hosts, "Add hosts error. HTTP Code: "},
                                 Target{"ports", ports, "Add ports error. HTTP Code: "}}) {
        // An empty list sends no request, so with no hosts and no ports nothing is sent and true
        // is returned.
        if (target.names.empty()) continue;
        auto const [code, body] = makeRequestWithRelogin(
            url("/api/v1/volumes/" + url_escaped(volume_id) + "/add-" + target.member), Curl::POST,
            names_body(target.member, target.names));
        // Hosts go before ports; a failure on hosts returns at once, and the ports are not tried.
        if (code != 200 && code != 204) {
            KvLogWrapper(KvLogLvl::Error) << sig << target.error << code << " REST API responce: " << body
                                          << std::endl;
            return false;
        }
    }
    KvLogWrapper(KvLogLvl::Info) << sig << "Connected volume " << volume_id << std::endl;
    return true;
}

bool TatlinAPI::deleteVolume(std::string const& volume_id) {
    char const* const sig = __PRETTY_FUNCTION__;
    KvLogWrapper(KvLogLvl::Info) << sig << "Deleting volume " << volume_id << std::endl;
    auto const [code, body] =
        makeRequestWithRelogin(url("/api/v1/volumes/" + url_escaped(volume_id)), Curl::DELETE, "");
    // A failed login gives code 0 and so false here, which makes makeResourceCopy record the id as
    // left over.
    if (deleted(code)) return true;
    KvLogWrapper(KvLogLvl::Error) << sig << "Delete volume error. HTTP Code: " << code
                                  << " REST API responce: " << body << std::endl;
    return false;
}

bool TatlinAPI::deleteSnapshot(std::string const& snapshot_id) {
    char const* const sig = __PRETTY_FUNCTION__;
    KvLogWrapper(KvLogLvl::Info) << sig << "Deleting snapshot " << snapshot_id << std::endl;
    auto const [code, body] = makeRequestWithRelogin(
        url("/api/v1/volume-snapshots/" + url_escaped(snapshot_id)), Curl::DELETE, "");
    // Same rule as deleteVolume: only 200 or 204 count as deleted.
    if (deleted(code)) return true;
    KvLogWrapper(KvLogLvl::Error) << sig << "Delete snapshot error. HTTP Code: " << code
                                  << " REST API responce: " << body << std::endl;
    return false;
}

}  // namespace kelvara::modules_common
