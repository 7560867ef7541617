#include "MvrFileVersion.h"

// No scene file has been read yet; the scene loader sets it from each file's header and
// leaves its own value behind after every open.
float MvrFileVersion = 0.0f;
