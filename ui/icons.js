// The page's icons: Lucide outlines (ISC licence) drawn as inline SVG in the text colour.
// Each "lucide:NAME" text is replaced by the outline of that Lucide icon when the program is
// built, from the installed lucide-static package.
const P = {
  cloud: "lucide:cloud",
  globe: "lucide:globe",
  folder: "lucide:folder",
  refresh: "lucide:refresh-cw",
  pause: "lucide:pause",
  play: "lucide:play",
  up: "lucide:arrow-up",
  down: "lucide:arrow-down",
  trash: "lucide:trash",
  alert: "lucide:triangle-alert",
  xcircle: "lucide:circle-x",
  bulb: "lucide:lightbulb",
  monitor: "lucide:monitor",
  sun: "lucide:sun",
  download: "lucide:download",
  check: "lucide:circle-check",
  shield: "lucide:shield",
  settings: "lucide:settings",
  user: "lucide:user",
  server: "lucide:server",
  file: "lucide:file",
  cloudoff: "lucide:cloud-off",
  eyeoff: "lucide:eye-off",
  chevron: "lucide:chevron-right",
  // Two panes side by side: this computer and the server.
  mirror: '<rect x="2" y="4" width="8" height="16" rx="1.5"/><rect x="14" y="4" width="8" height="16" rx="1.5"/>',
  plus: "lucide:plus",
  x: "lucide:x",
  more: "lucide:ellipsis",
  moon: "lucide:moon",
};

// The markup of one icon; an unknown name gives an empty frame of the same size.
function icon(name, size = 16, extra = "") {
  const body = Object.prototype.hasOwnProperty.call(P, name) ? P[name] : "";
  return '<svg class="ic ' + extra + '" width="' + size + '" height="' + size + '" viewBox="0 0 24 24" fill="none"' +
    ' stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' +
    body + "</svg>";
}
