// The stem-separation window's entry of the program menu, while its add-on is installed.
export { menuItem } from './stems.svelte';
