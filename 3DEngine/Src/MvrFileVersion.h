// The version of the scene file being read, for the records whose layout depends on it.
#pragma once

extern float MvrFileVersion;
