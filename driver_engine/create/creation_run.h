// One creation run as the creation exports run it, for exports that chain a creation with
// further steps: argument checks, the layout, release on every way out. The status.
#pragma once

#include <cstdint>

#include "driver_engine/create/volume_creator.h"

namespace vesp::creation {

// A new container file or a whole partition (request.path names either).
int32_t RunNewVolumeCreation(const CreationRequest& request);
// A hidden volume inside the container at request.path.
int32_t RunHiddenVolumeCreation(const CreationRequest& request);

}  // namespace vesp::creation
