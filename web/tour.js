// Screenshot tour switch: off in every build; the runner address is the loopback screenshot server.
export const TOUR = false;
export const TOUR_URL = "http://127.0.0.1:8765";
