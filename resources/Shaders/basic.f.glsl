#version 140
// Colours arrive in linear light, premultiplied by alpha; the framebuffer converts to sRGB.

struct Light {
    int Enabled;
    int Type; // 1 point, 2 spot, 3 directional
    vec4 Position;
    vec3 Normal; // toward the light, for spot and directional lights
    vec4 diffuse;
    vec4 ambient;
    vec4 specular;
};

struct Material {
    vec4 diffuse;
    vec4 specular;
    float shininess;
};

uniform Light lights_0;
uniform Light lights_1;
uniform Light lights_2;
uniform Light lights_3;
uniform Light lights_4;
uniform Light lights_5;
uniform Light lights_6;
uniform Light lights_7;
uniform Material material;
uniform vec4 globalAmbientColor;
uniform vec3 cameraPosition;
uniform mat4 worldMat;
uniform sampler2D textures[8];
uniform int texturesExists[8];
uniform int ColorBlend;
uniform float NormalMapFactor;

in vec3 vWorldPosition;
in vec3 vLocalPosition;
in vec3 vWorldNormal;
in vec2 vUV;
in vec4 vColor;

out vec4 fragColor;

vec3 g_diffuse;
vec3 g_specular;

void AddLight(Light light, vec3 normal, vec3 toEye, float exponent)
{
    if (light.Enabled == 0)
        return;
    vec3 toLight = light.Type == 1 ? normalize(light.Position.xyz - vWorldPosition) : normalize(light.Normal);
    float lambert = max(dot(normal, toLight), 0.0);
    g_diffuse += light.ambient.rgb + light.diffuse.rgb * lambert;
    if (lambert > 0.0) {
        vec3 halfway = normalize(toLight + toEye);
        g_specular += light.specular.rgb * pow(max(dot(normal, halfway), 0.0), exponent);
    }
}

// The lit colour of a surface whose unlit, premultiplied colour is base.
vec4 Lit(vec4 base)
{
    vec3 normal = normalize(vWorldNormal);
    // cameraPosition is given in the geometry's own space.
    vec3 eye = (worldMat * vec4(cameraPosition, 1.0)).xyz;
    vec3 toEye = normalize(eye - vWorldPosition);
    // Both sides of a surface are lit alike.
    if (dot(normal, toEye) < 0.0)
        normal = -normal;
    float exponent = max(1.0, material.shininess * 128.0);
    g_diffuse = globalAmbientColor.rgb;
    g_specular = vec3(0.0);
    AddLight(lights_0, normal, toEye, exponent);
    AddLight(lights_1, normal, toEye, exponent);
    AddLight(lights_2, normal, toEye, exponent);
    AddLight(lights_3, normal, toEye, exponent);
    AddLight(lights_4, normal, toEye, exponent);
    AddLight(lights_5, normal, toEye, exponent);
    AddLight(lights_6, normal, toEye, exponent);
    AddLight(lights_7, normal, toEye, exponent);
    vec3 colour = base.rgb * g_diffuse + g_specular * material.specular.rgb * base.a;
    return vec4(colour, base.a);
}

vec4 Textured(vec4 base)
{
    if (texturesExists[0] != 0)
        base *= texture(textures[0], vUV);
    return base;
}

void regular() { fragColor = Lit(Textured(material.diffuse)); }

void regular_hdri() { regular(); }

void color_channel()
{
    vec4 base = vec4(vColor.rgb * vColor.a, vColor.a);
    fragColor = Lit(Textured(base));
}

void constant_color() { fragColor = vColor; }

void line_width() { fragColor = material.diffuse; }

void main()
{
    functionToCall();
}
