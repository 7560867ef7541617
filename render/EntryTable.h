// The material-table entry's sources sit with the engine's; this library builds them, so its
// users find the header here and need no path into the engine folder.
#pragma once

#include "../3DEngine/Src/EntryTable.h"
