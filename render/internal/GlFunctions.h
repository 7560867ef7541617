// The GL declarations, for the render sources only: public headers stay free of them.
#pragma once

#include <epoxy/gl.h>
