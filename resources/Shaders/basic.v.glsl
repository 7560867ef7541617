#version 140
// One source for every program: the device replaces the marker in main with the entry
// function of the program it builds ("regular", "constant_color", ...).
// Matrices arrive row-major for row vectors, untransposed: in GLSL terms M * v.

in vec3 inPosition;
in vec3 inNormal;
in vec2 inUV;
in vec4 inColor;

uniform mat4 matWorldViewProj;
uniform mat4 worldMat;
uniform mat3 textureMat[8];
uniform vec3 cameraPosition;
uniform float thickness;

out vec3 vWorldPosition;
out vec3 vLocalPosition;
out vec3 vWorldNormal;
out vec2 vUV;
out vec4 vColor;

void Surface(vec3 position)
{
    gl_Position = matWorldViewProj * vec4(position, 1.0);
    vWorldPosition = (worldMat * vec4(position, 1.0)).xyz;
    vLocalPosition = position;
    vWorldNormal = mat3(worldMat) * inNormal;
    vUV = (textureMat[0] * vec3(inUV, 1.0)).xy;
    vColor = vec4(1.0);
}

void regular() { Surface(inPosition); }

void regular_hdri() { Surface(inPosition); }

void color_channel()
{
    Surface(inPosition);
    vColor = inColor;
}

void constant_color()
{
    Surface(inPosition);
    vColor = inColor;
}

// Thick lines: inNormal is the offset direction of the vertex; the width grows with the
// distance to the camera so that it stays the same on screen.
void line_width()
{
    float distance = length(cameraPosition - inPosition);
    Surface(inPosition + inNormal * thickness * 0.001 * distance);
}

void main()
{
    functionToCall();
}
