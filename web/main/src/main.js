import { showBridgeState } from './bridge.js';
import './page.css';

showBridgeState(document.getElementById('status'));
