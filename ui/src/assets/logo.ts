// The product badge travels inside the script bundle as a data URI, so the
// page needs no image request for it.
import logoDataUri from "./logo.png?inline";

export const logoSrc: string = logoDataUri;
