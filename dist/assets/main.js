import { showBridgeState } from './bridge.js';

showBridgeState(document.getElementById('status'));
