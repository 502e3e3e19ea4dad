import './tokens.css';
export { default as Slider } from './Slider.svelte';
export { default as ProgressBar } from './ProgressBar.svelte';
export { requestLightUpdate, setPointerLight } from './lighting';
