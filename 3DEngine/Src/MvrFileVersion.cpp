#include "MvrFileVersion.h"

// The version the scene loader leaves behind after every open.
float MvrFileVersion = 2.05f;
