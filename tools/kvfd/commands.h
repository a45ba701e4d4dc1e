// The five operations of kvfd, each a short recipe over the stages.
// Each returns the exit status (0 success, 100 success with a defect) and
// throws KvfdError for failures (exit 1); partial output registered with
// cleanup.h is undone by the caller.
#pragma once

#include <string>

#include "options.h"

namespace kvfd {

// Root of the local media store that stands in for a media server.
inline constexpr char MEDIA_ROOT[] = "/opt/kelvara/var/media";

int run_create(Options const& o);
int run_add(Options const& o);
int run_restore(Options const& o);
int run_list(Options const& o);
int run_verify(Options const& o);
int run_command(Options const& o);

// /opt/kelvara/var/media/<media>/<name>; both must be single safe path
// components (KvfdError otherwise).
std::string media_store_path(std::string const& media, std::string const& name);

}  // namespace kvfd
