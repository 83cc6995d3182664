import { showBridgeState } from '/assets/bridge.js';

showBridgeState(document.getElementById('status'));
