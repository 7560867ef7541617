// What loading a scene leaves behind: the version of the last scene file read, or the
// version an open leaves in force. Readers take their version from a SceneReadContext; the
// one who reads a style package into the loaded scene makes that context from this.
#pragma once

extern float MvrFileVersion;
