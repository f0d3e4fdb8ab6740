// Screens that are not built yet: each draws only its title, so that every route of
// the frame has something to show.
import { el } from "./components.js";

const titled = (title) => (frame, host) => {
  host.appendChild(el("header", { class: "screen-head" }, el("h1", null, title)));
};

export const renderWelcome = titled("Welcome to Velmora");
export const renderSetup = titled("Set up");
export const renderSendPersonal = titled("Send a file");
export const renderSendOrg = titled("Protect & send");
export const renderHistory = titled("History");
export const renderFile = titled("File");
export const renderRequests = titled("Requests");
export const renderAdmin = titled("Admin");
export const renderSettings = titled("Settings");
