// REST client of a Tatlin storage system: login, volumes, snapshots and
// clones.  Single-threaded use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "snapshots/tatlin/curl_client.h"

namespace kelvara::modules_common {

class TatlinAPI {
public:
    struct ConnectInfo {
        std::string host;  // base URL, scheme included
        std::string login;
        std::string password;
        uint64_t timeout = 120;  // seconds, bounds every wait
        // CA file that the storage's certificate is verified against; empty:
        // the system's CA store.
        std::string ca_file;
        // Whether the certificate goes unverified and plain HTTP is allowed
        // ("insecure": true in the connection file).
        bool insecure = false;
    };

    struct DeviceInfo {
        std::vector<std::string> hosts;
        std::vector<std::string> ports;
        std::string id;
        std::string wwid;  // without a leading "naa."
        std::string writeCache;
        std::string readCache;
        std::string addressing;
        std::string state;
    };

    // What one copy made on the storage; all empty: nothing was made.
    struct ResourceCopy {
        std::string wwid;      // of the clone volume
        std::string volume;    // clone volume id
        std::string snapshot;  // storage snapshot id
    };

    // Waits `seconds`; the default sleeps, and ends early once a shutdown
    // has begun (see Curl::makeRequest).  Tests pass one that returns at
    // once.
    using Pause = std::function<void(unsigned seconds)>;

    TatlinAPI();
    explicit TatlinAPI(Pause pause);

    // Keeps `info` and logs in.  A host that is not an https:// URL is
    // refused (Error, nothing sent) unless `info.insecure` is set; with it
    // the certificate is not verified and each connection logs a Warning.
    bool connect(ConnectInfo const& info);
    // POST of the credentials; on HTTP 200 keeps the answer's "token".
    bool makeLogin();
    // "Content-Type:application/json" and the bearer token.
    std::vector<std::string> makeHeaders() const;
    // Sends the request with the current token (logging in first when there
    // is none); on HTTP 401 logs in again and sends it once more.  Returns
    // (HTTP code, body); (0, "") when a login fails or no answer came.
    std::pair<long, std::string> makeRequestWithRelogin(std::string const& url,
                                                        Curl::RequestType type,
                                                        std::string const& body);

    // The storage's volumes; empty on any failure (logged).  Elements that
    // lack a member are skipped.
    std::vector<DeviceInfo> listVolumes();
    // True when every snapshot of the volume is "ready" (also when it has
    // none).
    bool checkExistingSnapshotsReady(std::string const& volume_id);
    // Id of a new snapshot of the volume; empty on failure.
    std::string makeVolumeSnapshot(std::string const& volume_id);
    // A clone volume of `origin` from the snapshot, once the storage reports
    // it "ready".  Empty on failure; a clone that does not become ready in
    // time is deleted again (when that fails, its id goes to the left-over
    // copy, see leftOver()).
    DeviceInfo makeVolumeClone(DeviceInfo const& origin, std::string const& snapshot_id);
    // Presents the volume to the hosts and ports (each list only when not
    // empty).
    bool connectVolume(std::string const& volume_id, std::vector<std::string> const& hosts,
                       std::vector<std::string> const& ports);
    // Snapshot of the volume with the WWID, a clone of it presented where
    // the volume is.  Empty on failure, and then what this call made is
    // deleted again; what the storage did not let it delete (or what a
    // shutdown kept it from deleting) is leftOver().
    ResourceCopy makeResourceCopy(std::string const& wwid);
    // What the last makeResourceCopy that failed left on the storage; all
    // empty when nothing.
    ResourceCopy const& leftOver() const { return left_over_; }
    // Deletes the clone volume, then the snapshot (each only when named).
    // False on the first failure.
    bool deleteResourceCopy(ResourceCopy const& copy);

    uint64_t getTimeout() const { return info.timeout; }
    void pause(unsigned seconds) const { pause_(seconds); }

private:
    std::string url(std::string const& path) const { return info.host + path; }
    bool deleteVolume(std::string const& volume_id);
    bool deleteSnapshot(std::string const& snapshot_id);
    bool waitSnapshotsReady(std::string const& volume_id);

    ConnectInfo info;
    std::string token;
    Curl curl;
    Pause pause_;
    ResourceCopy left_over_;
};

}  // namespace kelvara::modules_common
