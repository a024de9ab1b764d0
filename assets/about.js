// Fills this service's own host into the curl examples of the about page, so
// they can be pasted as they are. Without JavaScript the placeholder stays.
(function () {
  "use strict";
  const host = window.location.host;
  if (!host || window.location.protocol === "file:") return;
  for (const slot of document.querySelectorAll("var.host")) slot.textContent = host;
})();
