// Iso-surface: the first sample along the ray inside the threshold range,
// shaded by its gradient. DIFF adds diffuse light from the viewer's side.

uniform vec3 u_surfaceColour;

vec3 Gradient(vec3 p) {
  vec3 h = 1.0 / vec3(textureSize(u_voxels, 0));
  return vec3(texture(u_voxels, p + vec3(h.x, 0, 0)).r - texture(u_voxels, p - vec3(h.x, 0, 0)).r,
              texture(u_voxels, p + vec3(0, h.y, 0)).r - texture(u_voxels, p - vec3(0, h.y, 0)).r,
              texture(u_voxels, p + vec3(0, 0, h.z)).r - texture(u_voxels, p - vec3(0, 0, h.z)).r);
}

void main() {
  if (InFront().a > 0.0) discard;  // a brick in front already shows its surface
  Ray ray = PixelRay();
  if (ray.tNear >= ray.tFar) discard;
  int steps = StepCount(ray);
  float dt = (ray.tFar - ray.tNear) / float(steps);
  for (int i = 0; i < steps; ++i) {
    vec3 p = ray.origin + ray.direction * (ray.tNear + (float(i) + 0.5) * dt);
    if (!Visible(p)) continue;
    vec4 v = texture(u_voxels, p);
    vec4 intensity = Intensities(v);
    if (max(max(intensity.r, intensity.g), max(intensity.b, intensity.a)) <= 0.0) continue;
#ifdef COLORRGB
    vec3 colour = normalize((u_colorMatrix * sign(intensity)).rgb + 1e-6);
#else
    vec3 colour = u_surfaceColour;
#endif
    vec3 normal = normalize(-Gradient(p) + 1e-9);
#ifdef DIFF
    float light = 0.2 + 0.8 * abs(dot(normal, normalize(-ray.direction)));
#else
    float light = 1.0;
#endif
    o_color = vec4(colour * light * min(u_brightness, 1.0), 1.0);
    return;
  }
  discard;
}
