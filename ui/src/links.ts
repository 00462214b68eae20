// Addresses of the product's own web pages, opened in the user's browser.
export const PRODUCT_URL = 'https://korvel.app/';
export const FEEDBACK_URL = 'https://korvel.app/#feedback';
