// The page tests share one browser and its pages, so they run in one process.
import "./frame.js";
import "./open.js";
import "./viewer.js";
import "./layout.js";
import "./personal.js";
import "./org.js";
import "./account.js";
import "./screens.js";
